/*
 * Parses command-line arguments into typed flag values kept by a FlagSet, and provides standalone
 * text parsers for integers and booleans. Define stores each flag in a name-sorted map behind a
 * unique_ptr, so the value pointers that String, Int64 and Bool return stay put as other flags are
 * added. Parse drives ParseOne, which advances a shared index, writes the value into the flag and
 * reports where the flags stop; the arguments from there on are kept for Args. Each error goes
 * through Fail, which also writes the message and the Usage listing to the output string when one
 * is set.
 */
#include "platform/flags.h"

#include "platform/strings.h"

namespace corvanlink::flags {
namespace {

const Error kErrSyntax = NewError("invalid syntax");
const Error kErrRange = NewError("value out of range");

// Digits map to 0-9 and letters of either case to 10-35; any other character gives 99, which no
// base reaches, so the caller's d >= base check rejects it as a syntax error.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

// Underscores may only stand between digits, or right after a base prefix.
bool UnderscoresOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' after a digit or a base
  // prefix, '_' after an underscore, '!' after anything else. For "1__0" the second '_' finds saw
  // == '_' and fails; for "0X_ff" the prefix sets saw to '0', so the '_' is accepted.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing with 0x20 lowercases an ASCII letter, so 0X, 0O and 0B match too.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    // Letters a-f count as digits only after a 0x prefix.
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    // An underscore followed by a non-digit is rejected here.
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  // A trailing underscore, as in "1_", leaves saw at '_' and fails.
  return saw != '_';
}

}  // namespace

// Takes an optional sign and a base prefix, then accumulates the magnitude as unsigned. It keeps
// scanning after an overflow, so a bad digit or a bad underscore later in the text reports a
// syntax error rather than a range error.
Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Both "" and a bare "-" end up here.
  if (s.empty()) {
    return kErrSyntax;
  }
  std::string_view body = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix is recognized only when at least one character follows it. "0x" therefore takes the
    // leading-zero octal branch and fails on 'x', while a lone "0" parses as octal zero.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  // The negative limit is one larger, 2^63, so that INT64_MIN can be parsed.
  uint64_t limit = neg ? kMaxMagnitude : kMaxMagnitude - 1;
  uint64_t v = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) {
      return kErrSyntax;
    }
    auto ud = static_cast<uint64_t>(d);
    // This tests v * base + d > limit without overflowing. For positive decimal text, v =
    // 922337203685477580 with d = 8 gives (limit - 8) / 10 = 922337203685477579 < v, so it
    // overflows; with d = 7 it does not, and v becomes exactly the limit.
    if (v > (limit - ud) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base) + ud;
    }
  }
  // The underscore check runs on body, which still has its prefix but not its sign, and only when
  // an underscore was skipped.
  if (underscores && !UnderscoresOK(body)) {
    return kErrSyntax;
  }
  if (overflow) {
    return kErrRange;
  }
  // ~v + 1 negates in unsigned arithmetic; for v = 2^63 the resulting bit pattern is INT64_MIN.
  return neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view text) {
  // Matching is exact and case-sensitive, so "tRuE" and " true" are syntax errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      return false;
    }
  }
  return kErrSyntax;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::Define(std::string_view name, Kind kind, std::string_view usage) {
  auto flag = std::make_unique<Flag>();
  flag->kind = kind;
  flag->usage = std::string(usage);
  // The reference is taken before the unique_ptr is moved into the map; the Flag itself stays at
  // the same address.
  Flag& ref = *flag;
  flags_[std::string(name)] = std::move(flag);
  return ref;
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  Flag& f = Define(name, Kind::kString, usage);
  f.str = std::string(def);
  // def_text records the default for Usage, which omits a default that equals the type's zero
  // value.
  f.def_text = f.str;
  return &f.str;
}

int64_t* FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  Flag& f = Define(name, Kind::kInt64, usage);
  f.num = def;
  f.def_text = std::to_string(def);
  return &f.num;
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  Flag& f = Define(name, Kind::kBool, usage);
  f.on = def;
  f.def_text = def ? "true" : "false";
  return &f.on;
}

// Entries come out in map order, which is sorted by name.
std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag->kind == Kind::kString) {
      line += " string";
    } else if (flag->kind == Kind::kInt64) {
      line += " int";
    }
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the usage text is followed by the same indent, so continuation lines line
    // up.
    for (char c : flag->usage) {
      line += c;
      if (c == '\n') {
        line += "    \t";
      }
    }
    // An empty string, 0 or false default is left out of the listing; a string default is quoted,
    // for example (default "a.db").
    bool zero = (flag->kind == Kind::kString && flag->def_text.empty()) ||
                (flag->kind == Kind::kInt64 && flag->def_text == "0") ||
                (flag->kind == Kind::kBool && flag->def_text == "false");
    if (!zero) {
      line += " (default ";
      line += flag->kind == Kind::kString ? strings::Quote(flag->def_text) : flag->def_text;
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

Error FlagSet::Fail(std::string message) {
  if (output_ != nullptr) {
    *output_ += message + "\n" + Usage();
  }
  // The returned error is a new one carrying only the message, so errors::Is does not match
  // kErrSyntax or kErrRange against it.
  return NewError(std::move(message));
}

// Returns true after consuming a flag, and false when parsing stops at args[i]: a non-flag, a lone
// "-" (both left in place) or "--" (consumed).
Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') {
    return false;
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      ++i;  // "--" ends the flags and is consumed
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // This rejects "---x" (name "-x") and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s);
  }
  // The flag argument is consumed before the lookup, so on success i points past it.
  ++i;
  bool has_value = false;
  std::string value;
  // The split is at the first '=', so "--network=a=b" yields the value "a=b".
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // -h and -help act as help only when no flag of that name is defined; the listing is written
    // without any error message.
    if (name == "help" || name == "h") {
      if (output_ != nullptr) {
        *output_ += Usage();
      }
      return ErrHelp;
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;
  // A boolean never takes the next argument as its value: "-yes false" sets it to true, and
  // parsing then stops at "false".
  if (flag.kind == Kind::kBool) {
    if (!has_value) {
      flag.on = true;
      return true;
    }
    auto b = ParseBool(value);
    if (!b) {
      return Fail("invalid boolean value " + strings::Quote(value) + " for -" + name + ": " +
                  "parse error");
    }
    flag.on = *b;
    return true;
  }
  if (!has_value) {
    if (i >= args.size()) {
      return Fail("flag needs an argument: -" + name);
    }
    // The next argument is taken as the value even when it is empty or starts with '-'.
    value = args[i++];
  }
  if (flag.kind == Kind::kString) {
    flag.str = value;
    return true;
  }
  auto n = ParseInteger(value);
  if (!n) {
    // Only a range error gets its own wording; every other ParseInteger failure reads "parse
    // error".
    bool range = errors::Is(n.error(), kErrRange);
    return Fail("invalid value " + strings::Quote(value) + " for flag -" + name + ": " +
                (range ? "value out of range" : "parse error"));
  }
  flag.num = *n;
  return true;
}

// On an error it returns at once, leaving rest_ untouched and keeping any flags already set.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    auto more = ParseOne(args, i);
    if (!more) {
      return more.error();
    }
    if (!*more) {
      break;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return OkStatus();
}

}  // namespace corvanlink::flags
