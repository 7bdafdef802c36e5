#pragma once

#include <string>

#include "platform/result.h"

namespace corvanlink::config {

// Sets the KEY=VALUE lines of the file in the process environment; variables already set win,
// even when empty. Blank lines and lines starting with '#' are skipped; one pair of matching
// quotes around a value is removed; nothing is expanded. On failure the variables set before the
// failing line stay set.
Status LoadEnvFile(const std::string& path);

}  // namespace corvanlink::config
