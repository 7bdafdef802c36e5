#pragma once

// An ordered list of HTTP header fields; names compare without regard to ASCII case and every
// value of a repeated field is kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanlink::http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a field, keeping any earlier field of the same name.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of the name with one field.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  // The first value of the name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Count(name) > 0; }
  // How many fields carry the name (a repeated header counts once per line).
  size_t Count(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // True when a value of the name, split at commas, holds token (ASCII case ignored).
  bool HasToken(std::string_view name, std::string_view token) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

}  // namespace corvanlink::http
