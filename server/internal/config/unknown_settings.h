#pragma once

// Variables the operator set that no setting reads. A misspelt name would otherwise be ignored
// without a word and its setting left at the default.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanlink::config {

struct UnknownSetting {
  std::string Name;
  // The known name nearest in spelling.
  std::string Closest;
};

// Notes that the setting key was read; the value helpers call it for every variable they read.
void NoteRead(std::string_view key);

// The CORVANLINK_ variables among env (KEY=VALUE entries) that no setting read so far in this
// process, nor one of also_known, reads; in the order given, each with its nearest known name.
std::vector<UnknownSetting> UnknownSettings(std::span<const std::string> env,
                                            std::span<const std::string_view> also_known = {});

// The same over the process environment.
std::vector<UnknownSetting> UnknownSettingsInEnvironment(
    std::span<const std::string_view> also_known = {});

}  // namespace corvanlink::config
