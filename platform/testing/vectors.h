/*
 * Reads known-answer vector files into one key-to-value map per record and turns their hex fields
 * into bytes or text. A file that cannot be opened, or a bad hex field, throws.
 */
#pragma once

// Known-answer vector files written by scripts/protocol_vectors.py: "#" comment lines, records
// separated by blank lines, each line a key, one blank and the value.

#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanlink::testing {

using VectorRecord = std::map<std::string, std::string>;

inline std::vector<VectorRecord> ReadVectors(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot open vector file " + path);
  }
  std::vector<VectorRecord> records;
  bool in_record = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') {
      continue;
    }
    // A run of blank lines closes the current record, so extra blank lines make no empty records,
    // and comment lines are skipped without closing one.
    if (line.empty()) {
      in_record = false;
      continue;
    }
    if (!in_record) {
      records.emplace_back();
      in_record = true;
    }
    size_t sp = line.find(' ');
    // A line with no blank is a key with an empty value, and a repeated key keeps its last value.
    records.back()[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return records;
}

// Only lowercase digits are accepted.
inline std::vector<uint8_t> Unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    throw std::runtime_error("bad hex digit");
  };
  if (hex.size() % 2 != 0) {
    throw std::runtime_error("odd hex length");
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string UnhexText(std::string_view hex) {
  auto b = Unhex(hex);
  return {b.begin(), b.end()};
}

}  // namespace corvanlink::testing
