/*
 * Parses, formats and checks request proof headers "v2;k=…;i=…;t=…;n=…;b=…;z=…;s=…", in which a
 * device key or a join key signs a canonical text of the request. Parse accepts only the canonical
 * form of each value. The verify functions rebuild that text from the HTTP values and the proof,
 * check the Ed25519 signature, and only then consume the nonce. Join keys come from the join
 * secret through PBKDF2. The join selector is a hash of the normalised network name and the public
 * key.
 */
#include "protocol/requestproof/requestproof.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include "platform/base64url.h"
#include "platform/strings.h"

namespace corvanlink::requestproof {
namespace {

constexpr std::string_view kVersionToken = "v2";
constexpr std::string_view kMessageLabel = "request-proof-v2";
constexpr std::string_view kJoinSeedLabel = "corvanlink-join-proof-seed-v2";
constexpr std::string_view kJoinSelectorLabel = "corvanlink-join-selector-v2";
constexpr size_t kMaxTimestampChars = 64;
constexpr size_t kMaxOpaqueIdentityChars = 128;
constexpr size_t kMaxNetworkNameBytes = 64;
constexpr size_t kMinJoinSecretBytes = 24;
constexpr size_t kMaxJoinSecretBytes = 256;

// The seven fields of the header, in the order the Proof declares them.
enum Field { kKind, kIdentity, kTimestamp, kNonce, kBodyHash, kBodySize, kSignature, kFieldCount };

// Maps a one-letter key to its Field index by position in kKeys: k is kKind (0), i kIdentity, t
// kTimestamp, n kNonce, b kBodyHash, z kBodySize, s kSignature (6). Any other key, longer keys
// included, gives -1.
int knownField(std::string_view key) {
  static constexpr std::string_view kKeys = "kitnbzs";
  if (key.size() != 1) {
    return -1;
  }
  size_t pos = kKeys.find(key[0]);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Device identities are 1 to 128 ASCII letters, digits, hyphens or underscores.
bool validOpaqueIdentity(std::string_view id) {
  if (id.empty() || id.size() > kMaxOpaqueIdentityChars) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A selector must be the canonical base64url of exactly 32 bytes, the size of the SHA-256 digest
// that JoinSelector encodes.
bool validJoinSelector(std::string_view selector) {
  auto decoded = decodeCanonical(selector);
  return decoded && decoded->size() == 32;
}

// A non-negative int64_t written in its one decimal form: no sign, no leading zeros.
bool parseBodySize(std::string_view text, int64_t* out) {
  auto v = strings::ParseInt64(text);
  // The round trip through to_string refuses every other spelling: "007", "+7" and "-0" all parse
  // but print differently.
  if (!v.ok() || *v < 0 || std::to_string(*v) != text) {
    return false;
  }
  *out = *v;
  return true;
}

// Canonical base64url of exactly n bytes, copied into out.
bool decodeFixed(std::string_view text, std::span<uint8_t> out) {
  auto decoded = decodeCanonical(text);
  if (!decoded || decoded->size() != out.size()) {
    return false;
  }
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return true;
}

// The one text form of a time, used both in the header and in the signed message.
std::string timestampText(Time t) { return t.UTC().FormatRFC3339Nano(); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes percent escapes (and "+" as a space when plus_is_space); false for a malformed escape.
bool unescape(std::string_view s, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A percent sign needs two more bytes: for "%4" at the end, i + 2 equals the size and the
      // escape is refused, while "%41" decodes to "A".
      if (i + 2 >= s.size()) {
        return false;
      }
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      *out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      *out += ' ';
    } else {
      *out += c;
    }
  }
  return true;
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Always uppercase hex: byte 0xC3 becomes "%C3".
void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<uint8_t>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Spaces become "+" and other bytes outside the unreserved set are percent-escaped, which is the
// inverse of unescape with plus_is_space.
void appendFormEncoded(std::string& out, std::string_view s) {
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
}

// Bytes a path may carry unescaped; "?" would start the query.
bool pathByteAllowed(char c) {
  return isUnreserved(c) || std::string_view("$&+,/:;=@").find(c) != std::string_view::npos;
}

// True when every byte of raw may stand in a path as sent: allowed bytes, sub-delimiters,
// brackets and percent escapes.
bool validEncodedPath(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char c) {
    return pathByteAllowed(c) || std::string_view("!'()*[]%").find(c) != std::string_view::npos;
  });
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (pathByteAllowed(c)) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// The path in its escaped form: as sent when that is a valid escaping, else the standard
// escaping of the decoded path. A path that does not decode is kept as received; the transport
// refuses such requests before any proof is checked.
std::string escapedPath(std::string_view raw) {
  std::string decoded;
  // For example, "/a%2Fb" decodes and is a valid escaping, so it is kept with its escape; "/a b"
  // holds a space, so the decoded path is escaped again as "/a%20b".
  if (!unescape(raw, false, &decoded)) {
    return std::string(raw);
  }
  if (validEncodedPath(raw)) {
    return std::string(raw);
  }
  return escapePath(decoded);
}

// Accepts letters of any script and decimal digits, by ICU general category, plus "-", "." and
// "_"; spaces, combining marks and other punctuation are refused.
bool isNameChar(char32_t r) {
  if (r == U'-' || r == U'.' || r == U'_') {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

// The shared tail of VerifyDevice and VerifyJoin, run once each has checked the proof's kind and
// identity.
Status verifySignatureAndNonce(std::string_view method, std::string_view path,
                               std::string_view raw_query, std::string_view access_token,
                               const ReplayCheck& replay, const Proof& proof,
                               std::span<const uint8_t> public_key) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) {
    return ErrInvalidRequestProof;
  }
  std::string message = canonicalMessage(method, path, raw_query, access_token, proof);
  if (!crypto::Ed25519Verify(public_key, crypto::AsBytes(message), proof.Signature)) {
    return ErrInvalidRequestProof;
  }
  // Only proofs with a valid signature may consume a nonce.
  if (replay && !replay(proof.Nonce)) {
    return ErrReplayedRequestProof;
  }
  return OkStatus();
}

}  // namespace

// Checks only form, not signature, body or time; ParseAndValidate adds the size and time rules.
Result<Proof> Parse(std::string_view header) {
  if (header.size() > kMaxHeaderBytes) {
    return ErrInvalidRequestProof;
  }
  std::string_view value = strings::TrimSpace(header);
  if (value.empty()) {
    return ErrMissingRequestProof;
  }

  // There is one slot more than the seven fields, for the version token. A ninth piece is refused
  // before it is stored, and fewer than eight pieces are refused after the loop.
  std::array<std::string_view, kFieldCount + 1> pieces;
  size_t count = 0;
  for (size_t start = 0;;) {
    if (count == pieces.size()) {
      return ErrInvalidRequestProof;
    }
    size_t semi = value.find(';', start);
    pieces[count++] = value.substr(start, semi == std::string_view::npos ? semi : semi - start);
    if (semi == std::string_view::npos) {
      break;
    }
    start = semi + 1;
  }
  if (count != pieces.size() || pieces[0] != kVersionToken) {
    return ErrInvalidRequestProof;
  }

  std::array<std::string_view, kFieldCount> fields;
  std::array<bool, kFieldCount> seen{};
  for (size_t p = 1; p < count; ++p) {
    size_t eq = pieces[p].find('=');
    if (eq == std::string_view::npos) {
      return ErrInvalidRequestProof;
    }
    std::string_view key = strings::TrimSpace(pieces[p].substr(0, eq));
    std::string_view val = strings::TrimSpace(pieces[p].substr(eq + 1));
    int field = knownField(key);
    // Empty values, unknown keys and repeated keys are refused. With seven key pieces and no
    // repeats, every field below is set exactly once.
    if (val.empty() || field < 0 || seen[static_cast<size_t>(field)]) {
      return ErrInvalidRequestProof;
    }
    seen[static_cast<size_t>(field)] = true;
    fields[static_cast<size_t>(field)] = val;
  }

  Proof proof;
  std::string_view kind = fields[kKind];
  if (kind != kKindDevice && kind != kKindJoin) {
    return ErrInvalidRequestProof;
  }
  proof.Kind = std::string(kind);

  std::string_view identity = fields[kIdentity];
  // A join proof names its key by selector, a device proof by an opaque identity.
  if (kind == kKindJoin ? !validJoinSelector(identity) : !validOpaqueIdentity(identity)) {
    return ErrInvalidRequestProof;
  }
  proof.Identity = std::string(identity);

  std::string_view t = fields[kTimestamp];
  if (t.size() > kMaxTimestampChars) {
    return ErrInvalidRequestProof;
  }
  auto ts = ParseRFC3339(t);
  // Only the exact text that timestampText prints back is accepted, so a time written with another
  // offset is refused and each instant has one spelling.
  if (!ts || timestampText(*ts) != t) {
    return ErrInvalidRequestProof;
  }
  proof.Timestamp = ts->UTC();

  auto nonce = decodeCanonical(fields[kNonce]);
  // These nonce bounds are the same constants that joinsignature's Message enforces.
  if (!nonce || nonce->size() < kMinNonceBytes || nonce->size() > kMaxNonceBytes) {
    return ErrInvalidRequestProof;
  }
  proof.Nonce = std::move(*nonce);

  if (!decodeFixed(fields[kBodyHash], proof.BodyHash) ||
      !parseBodySize(fields[kBodySize], &proof.BodySize) ||
      !decodeFixed(fields[kSignature], proof.Signature)) {
    return ErrInvalidRequestProof;
  }
  return proof;
}

Result<Proof> ParseAndValidate(std::string_view header, int64_t max_body_bytes,
                               Duration max_clock_skew, Time now) {
  auto proof = Parse(header);
  if (!proof) {
    return proof;
  }
  // A negative limit refuses every proof, even one that declares an empty body.
  if (max_body_bytes < 0 || proof->BodySize > max_body_bytes) {
    return ErrInvalidRequestProof;
  }
  // A zero or negative skew turns the time check off. Otherwise, with a skew of 5 minutes, a proof
  // stamped 6 minutes before or after now is expired.
  if (max_clock_skew > Duration()) {
    Duration d = now.Sub(proof->Timestamp);
    if (d > max_clock_skew || d < -max_clock_skew) {
      return ErrExpiredRequestProof;
    }
  }
  return proof;
}

RequestValues RequestFromHTTP(const HTTPRequestLine& request, std::string_view access_token) {
  return RequestValues{
      .Method = std::string(request.Method),
      .Path = escapedPath(request.EscapedPath),
      .RawQuery = std::string(request.RawQuery),
      .AccessToken = std::string(access_token),
  };
}

Status VerifyDevice(std::string_view method, std::string_view path, std::string_view raw_query,
                    std::string_view access_token, const ReplayCheck& replay, const Proof& proof,
                    std::span<const uint8_t> public_key) {
  if (proof.Kind != kKindDevice) {
    return ErrInvalidRequestProof;
  }
  return verifySignatureAndNonce(method, path, raw_query, access_token, replay, proof, public_key);
}

Status VerifyJoin(std::string_view method, std::string_view path, std::string_view raw_query,
                  std::string_view access_token, const ReplayCheck& replay, const Proof& proof,
                  std::string_view expected_selector, std::span<const uint8_t> public_key) {
  // The selector is compared in constant time and must itself be well formed, so a malformed or
  // empty expected selector never matches.
  if (proof.Kind != kKindJoin || !validJoinSelector(expected_selector) ||
      !crypto::ConstantTimeEqual(crypto::AsBytes(proof.Identity),
                                 crypto::AsBytes(expected_selector))) {
    return ErrInvalidRequestProof;
  }
  return verifySignatureAndNonce(method, path, raw_query, access_token, replay, proof, public_key);
}

Status VerifyBody(std::span<const uint8_t> body, const Proof& proof) {
  crypto::Digest digest = crypto::Sha256Sum(body);
  // Both the hash and the size are computed before either is tested, and both must match.
  bool size_ok = proof.BodySize >= 0 && body.size() == static_cast<uint64_t>(proof.BodySize);
  if (!crypto::ConstantTimeEqual(digest, proof.BodyHash) || !size_ok) {
    return ErrInvalidRequestProof;
  }
  return OkStatus();
}

Result<std::string> NormalizeNetworkName(std::string_view name) {
  // Trimming and lowercasing come before the checks, so the 64-byte limit applies to the lowercase
  // form; " Office " becomes "office".
  std::string lower = strings::ToLower(strings::TrimSpace(name));
  if (lower.empty() || lower.size() > kMaxNetworkNameBytes || !strings::ValidUTF8(lower)) {
    return ErrInvalidNetworkName;
  }
  // Walks rune by rune; "my office" fails on its inner space.
  for (size_t i = 0; i < lower.size();) {
    auto d = strings::DecodeRune(lower, i);
    if (!isNameChar(d.rune)) {
      return ErrInvalidNetworkName;
    }
    i += d.width;
  }
  return lower;
}

// Returns the trimmed text; inner white space is kept, so two spaces between words stay two.
Result<std::string> ValidateJoinSecret(std::string_view secret) {
  std::string_view trimmed = strings::TrimSpace(secret);
  if (trimmed.size() < kMinJoinSecretBytes || trimmed.size() > kMaxJoinSecretBytes ||
      !strings::ValidUTF8(trimmed)) {
    return ErrInvalidNetworkJoinSecret;
  }
  for (size_t i = 0; i < trimmed.size();) {
    auto d = strings::DecodeRune(trimmed, i);
    // Refuses C0 controls such as tab or line feed, DEL, and the C1 range 0x80 to 0x9F.
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) {
      return ErrInvalidNetworkJoinSecret;
    }
    i += d.width;
  }
  return std::string(trimmed);
}

Result<std::string> JoinSelector(std::string_view network_name,
                                 std::span<const uint8_t> public_key) {
  auto name = NormalizeNetworkName(network_name);
  if (!name || public_key.size() != crypto::kEd25519PublicKeySize) {
    return ErrInvalidRequestProof;
  }
  static constexpr uint8_t kZero[1] = {0};
  crypto::Sha256 h;
  // The digest covers the label, a zero byte, the name, a zero byte and the 32-byte key, and its
  // 32 bytes are returned as base64url.
  h.Update(kJoinSelectorLabel).Update(kZero).Update(*name).Update(kZero).Update(public_key);
  return base64url::Encode(h.Final());
}

// Only the selector and the public key leave this function; the verifier carries no private key.
Result<JoinVerifier> DeriveJoinVerifier(std::string_view network_name,
                                        std::string_view join_secret) {
  auto pair = deriveJoinKeyPair(network_name, join_secret);
  if (!pair) {
    return pair.error();
  }
  // The private key is wiped when pair goes out of scope, right here.
  return JoinVerifier{.Selector = std::move(pair->Selector), .PublicKey = pair->PublicKey};
}

// Writes the fields in the order and form Parse expects; the 320 reserved bytes only set an
// initial capacity.
std::string Format(const Proof& proof) {
  std::string out;
  out.reserve(320);
  out += kVersionToken;
  out += ";k=";
  out += proof.Kind;
  out += ";i=";
  out += proof.Identity;
  out += ";t=";
  out += timestampText(proof.Timestamp);
  out += ";n=";
  out += base64url::Encode(proof.Nonce);
  out += ";b=";
  out += base64url::Encode(proof.BodyHash);
  out += ";z=";
  out += std::to_string(proof.BodySize);
  out += ";s=";
  out += base64url::Encode(proof.Signature);
  return out;
}

Result<JoinKeyPair> deriveJoinKeyPair(std::string_view network_name, std::string_view join_secret) {
  auto name = NormalizeNetworkName(network_name);
  if (!name) {
    return name.error();
  }
  auto secret = ValidateJoinSecret(join_secret);
  if (!secret) {
    return secret.error();
  }
  // The salt is the hash of a fixed label and is the same for every network, so the key pair
  // depends only on the secret and the name enters only the selector.
  crypto::Digest salt = crypto::Sha256Sum(crypto::AsBytes(kJoinSeedLabel));
  std::array<uint8_t, crypto::kEd25519SeedSize> seed{};
  Status st = crypto::Pbkdf2HmacSha256(crypto::AsBytes(*secret), salt, kJoinKeyIterations, seed);
  // The validated copy of the secret is wiped as soon as PBKDF2 returns, whether it succeeded or
  // not.
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(secret->data()), secret->size()));
  if (!st) {
    crypto::Wipe(seed);
    return st.error();
  }
  JoinKeyPair pair;
  pair.PrivateKey = crypto::Ed25519PrivateKey::FromSeed(seed);
  // The seed is wiped once the private key has been made from it.
  crypto::Wipe(seed);
  pair.PublicKey = pair.PrivateKey.PublicKey();
  auto selector = JoinSelector(*name, pair.PublicKey);
  if (!selector) {
    return selector.error();  // pair, and its private key, are wiped on return
  }
  pair.Selector = std::move(*selector);
  return pair;
}

// The items go on separate lines joined by line feeds. The method is trimmed and uppercased, and
// an empty path is signed as "/", so " get " with an empty path signs as "GET" and "/".
std::string canonicalMessage(std::string_view method, std::string_view path,
                             std::string_view raw_query, std::string_view access_token,
                             const Proof& proof) {
  std::string_view trimmed_path = strings::TrimSpace(path);
  std::string out;
  out.reserve(384);
  out += kMessageLabel;
  out += '\n';
  out += proof.Kind;
  out += '\n';
  out += strings::ToUpper(strings::TrimSpace(method));
  out += '\n';
  out += trimmed_path.empty() ? std::string_view("/") : trimmed_path;
  out += '\n';
  out += canonicalQuery(raw_query);
  out += '\n';
  out += base64url::Encode(proof.BodyHash);
  out += '\n';
  out += std::to_string(proof.BodySize);
  out += '\n';
  out += timestampText(proof.Timestamp);
  out += '\n';
  out += base64url::Encode(proof.Nonce);
  out += '\n';
  out += strings::TrimSpace(proof.Identity);
  out += '\n';
  // Only a hash of the token is signed; with no token the last line is empty.
  out += tokenHash(access_token);
  return out;
}

// Decodes each key and value, sorts the pairs and encodes them again, so the order of pairs and
// the escaping choices do not change the signed text. For example, "b=2&a=%41+x" gives
// "a=A+x&b=2", and a key with no "=", such as "flag", gives "flag=".
std::string canonicalQuery(std::string_view raw_query) {
  std::string_view trimmed = strings::TrimSpace(raw_query);
  if (trimmed.empty()) {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view piece : strings::Split(trimmed, '&')) {
    // A query with ";" or a malformed escape is signed as sent, only trimmed.
    if (piece.find(';') != std::string_view::npos) {
      return std::string(trimmed);
    }
    // Empty pieces, as in "a=1&&b=2", are dropped.
    if (piece.empty()) {
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::pair<std::string, std::string> decoded;
    if (!unescape(key, true, &decoded.first) || !unescape(value, true, &decoded.second)) {
      return std::string(trimmed);
    }
    pairs.push_back(std::move(decoded));
  }
  // Sorting whole pairs orders the keys and, within a key, its values, all by byte order.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  out.reserve(trimmed.size() + 16);
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    appendFormEncoded(out, key);
    out += '=';
    appendFormEncoded(out, value);
  }
  return out;
}

// A blank token gives the same empty line as no token at all.
std::string tokenHash(std::string_view access_token) {
  std::string_view trimmed = strings::TrimSpace(access_token);
  if (trimmed.empty()) {
    return {};
  }
  return base64url::Encode(crypto::Sha256Sum(crypto::AsBytes(trimmed)));
}

Result<std::vector<uint8_t>> decodeCanonical(std::string_view text) {
  // White space around the value would not survive re-encoding, so it is refused as well.
  auto decoded = base64url::DecodeCanonical(text);
  if (!decoded) {
    return ErrInvalidRequestProof;
  }
  return std::move(*decoded);
}

}  // namespace corvanlink::requestproof
