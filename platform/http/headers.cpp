/*
 * Keeps header fields as a list of name/value pairs in insertion order, with duplicates and the
 * original case of names preserved. Every lookup compares names with ASCII case folding.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "platform/strings.h"

namespace corvanlink::http {
namespace {

// Strips only spaces and tabs from both ends.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

// Every field with the name, in any case, is removed first, so the new field moves to the end of
// the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return strings::EqualFoldASCII(f.name, name); });
}

// Returns the first match as a view into fields_; a later Add, Set or Del can invalidate it.
std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (strings::EqualFoldASCII(f.name, name)) {
      return f.value;
    }
  }
  // A missing field and an empty value both give an empty view; Count tells them apart.
  return {};
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return strings::EqualFoldASCII(f.name, name);
  }));
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (strings::EqualFoldASCII(f.name, name)) {
      out.emplace_back(f.value);
    }
  }
  return out;
}

// Each matching field's value is split on commas and trimmed, and the parts are compared ignoring
// case, so "keep-alive, Close" contains the token "close".
bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const Field& f : fields_) {
    if (!strings::EqualFoldASCII(f.name, name)) {
      continue;
    }
    for (std::string_view part : strings::Split(f.value, ',')) {
      if (strings::EqualFoldASCII(TrimOWS(part), token)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace corvanlink::http
