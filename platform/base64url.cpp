#include "platform/base64url.h"

#include <array>

#include "platform/crypto.h"

namespace corvanlink::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Encode(std::span<const uint8_t> data) {
  // Sized once and written in place: encoding sits on every request's path.
  std::string out(EncodedLen(data.size()), '\0');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {

// canonical: refuse line breaks and non-zero unused bits in the last character, which are then
// the only ways two texts can decode to the same bytes.
std::optional<std::vector<uint8_t>> decode(std::string_view text, bool canonical) {
  std::vector<uint8_t> out(text.size() * 3 / 4 + 1);
  // The text may be a key: what was decoded before a failure is wiped, not just dropped.
  auto fail = [&out] {
    crypto::Wipe(out);
    return std::nullopt;
  };
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (canonical) {
        return fail();
      }
      continue;
    }
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) {
      return fail();
    }
    ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // A single symbol in the last group cannot carry a whole byte.
  if (symbols % 4 == 1 || (canonical && acc != 0)) {
    return fail();
  }
  out.resize(n);
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> Decode(std::string_view text) { return decode(text, false); }

std::optional<std::vector<uint8_t>> DecodeCanonical(std::string_view text) {
  return decode(text, true);
}

std::optional<std::vector<uint8_t>> DecodeExact(std::string_view text, size_t n) {
  auto out = Decode(text);
  if (out && out->size() != n) {
    crypto::Wipe(*out);
    return std::nullopt;
  }
  return out;
}

}  // namespace corvanlink::base64url
