#pragma once

// A command-line flag parser for single- or double-dash flags: -flag value, -flag=value, boolean
// flags by name alone or with =true; parsing stops at the first argument that is not a flag.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace corvanlink::flags {

// Returned when -h or -help is given but not defined.
inline const Error ErrHelp = NewError("flag: help requested");

class FlagSet {
 public:
  // name appears in the usage listing ("Usage of <name>:").
  explicit FlagSet(std::string name);

  // Each returns a pointer, owned by the set, to the flag's value.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);

  // Parses args. On an error the message and the usage listing go to the output set with
  // SetOutput (nowhere by default), and the error is returned.
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Where error messages and the usage listing go; nullptr discards them.
  void SetOutput(std::string* out) { output_ = out; }

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt64, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // the default as text, for the listing
    std::string str;
    int64_t num = 0;
    bool on = false;
  };

  Flag& Define(std::string_view name, Kind kind, std::string_view usage);
  // Parses one flag at args[i]; returns false when parsing stops there.
  Result<bool> ParseOne(const std::vector<std::string>& args, size_t& i);
  Error Fail(std::string message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::string* output_ = nullptr;
};

// Integers in the usual notations: decimal, 0x hexadecimal, 0o or leading-0 octal, 0b binary,
// with an optional sign and underscores between digits after a base prefix.
Result<int64_t> ParseInteger(std::string_view text);

// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace corvanlink::flags
