#pragma once

// The store file: its document read into records with every check, and records written out as
// the exact document.

#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/internal/control/memory_records.h"

namespace corvanlink::filestore {

// The records of a store file: version 2, every record validated, and every membership given a
// valid, unique virtual address. Errors name the first problem found.
Result<control::MemoryRecords> DecodeStoreFile(std::string_view bytes);

// The store file for these records: the exact document, two-space indented, one final newline.
Result<std::string> EncodeStoreFile(const control::MemoryRecords& records);

}  // namespace corvanlink::filestore
