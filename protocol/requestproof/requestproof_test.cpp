/*
 * Checks the request-proof module against hand-built headers and signed proofs. Fields holds the
 * seven header fields as text, so a table case changes one field and rebuilds the header. StatusOf
 * and ExpectOutcome turn any Result or Status into a check for success or for one named error.
 * Parse, ParseAndValidate and the canonical helpers are compared with exact strings. A fixture
 * signs proofs with a fixed Ed25519 seed to drive VerifyDevice, VerifyJoin and VerifyBody.
 * Known-answer cases read vector files to pin down the join-key derivation and a complete device
 * proof.
 */
#include "protocol/requestproof/requestproof.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/testing/vectors.h"

namespace corvanlink::requestproof {
namespace {

using Bytes = std::vector<uint8_t>;

// Equal to the default Fields timestamp, so a default header is stamped exactly at "now" and
// window cases only need to shift now.
const Time kNow = Time::Date(2026, 3, 1, 12, 0, 5, 0);

std::string B64(const Bytes& b) { return base64url::Encode(b); }

// The seven header fields as text, so that cases can change one of them.
struct Fields {
  std::string k = "device";
  // Letters, "_" and "-" pass for a device identity; the cases show that a dot, "=" or more than
  // 128 characters is refused.
  std::string i = "dev_ice-1";
  std::string t = "2026-03-01T12:00:05Z";
  // 16 bytes is kMinNonceBytes, so one byte fewer fails and this default sits on the lower bound.
  std::string n = B64(Bytes(16, 0x11));
  // Exactly 32 bytes to fill Proof::BodyHash; 31 bytes is refused.
  std::string b = B64(Bytes(32, 0x22));
  // Zero is within any non-negative body maximum, so ParseAndValidate cases can pass max_body 0
  // and still succeed.
  std::string z = "0";
  // Exactly 64 bytes to fill Proof::Signature; 63 bytes is refused.
  std::string s = B64(Bytes(64, 0x33));

  std::string Build() const {
    // The order k, i, t, n, b, z, s matters: DecodedFields and the device vector expect Format to
    // reproduce this string byte for byte.
    return "v2;k=" + k + ";i=" + i + ";t=" + t + ";n=" + n + ";b=" + b + ";z=" + z + ";s=" + s;
  }
};

// What a test expects: success, or the named error.
const Error* const kOK = nullptr;

// A null want means success. Otherwise the ASSERT returns from this helper before error() is read
// on a status that turned out ok.
void ExpectOutcome(const Status& st, const Error* want, const std::string& name) {
  if (want == kOK) {
    EXPECT_TRUE(st.ok()) << name << ": " << st.error().message();
  } else {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(errors::Is(st.error(), *want)) << name << ": " << st.error().message();
  }
}

// Drops the value so that Result-returning calls like Parse share ExpectOutcome with the
// Status-returning Verify calls.
template <typename T>
Status StatusOf(const Result<T>& r) {
  return r.ok() ? OkStatus() : Status(r.error());
}

TEST(ParseTest, FieldRules) {
  // The same 32 bytes with one of the unused low bits of the last symbol set.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 32 bytes are 256 bits, but 43 symbols carry 258 bits, so the last symbol has two unused low
  // bits. Setting the lowest one keeps the decoded bytes the same. The lenient decoder must agree,
  // so the refusal at the end of this test can only come from the canonical re-encoding rule.
  std::string nonzero_bits = B64(Bytes(32, 0x22));
  nonzero_bits.back() = kAlphabet[kAlphabet.find(nonzero_bits.back()) | 1];
  ASSERT_EQ(*base64url::Decode(nonzero_bits), Bytes(32, 0x22));
  struct Case {
    std::string name;
    // The captureless lambdas in the table convert to this plain function pointer; a lambda that
    // captured anything would not.
    void (*mutate)(Fields&);
    const Error* want;
  } cases[] = {
      {"typical", [](Fields&) {}, kOK},
      {"kind case matters", [](Fields& f) { f.k = "Device"; }, &ErrInvalidRequestProof},
      {"unknown kind", [](Fields& f) { f.k = "admin"; }, &ErrInvalidRequestProof},
      {"identity 128 chars", [](Fields& f) { f.i = std::string(128, 'a'); }, kOK},
      {"identity 129 chars", [](Fields& f) { f.i = std::string(129, 'a'); },
       &ErrInvalidRequestProof},
      {"identity with dot", [](Fields& f) { f.i = "a.b"; }, &ErrInvalidRequestProof},
      {"identity with equals", [](Fields& f) { f.i = "ab="; }, &ErrInvalidRequestProof},
      {"join selector", [](Fields& f) { f.k = "join", f.i = B64(Bytes(32, 5)); }, kOK},
      {"join selector of 31 bytes", [](Fields& f) { f.k = "join", f.i = B64(Bytes(31, 5)); },
       &ErrInvalidRequestProof},
      {"join with an opaque identity", [](Fields& f) { f.k = "join", f.i = "dev_ice-1"; },
       &ErrInvalidRequestProof},
      {"fraction", [](Fields& f) { f.t = "2026-03-01T12:00:05.5Z"; }, kOK},
      {"nine fraction digits", [](Fields& f) { f.t = "2026-03-01T12:00:05.000000001Z"; }, kOK},
      {"fraction with trailing zero", [](Fields& f) { f.t = "2026-03-01T12:00:05.500Z"; },
       &ErrInvalidRequestProof},
      {"fraction of zeros", [](Fields& f) { f.t = "2026-03-01T12:00:05.0Z"; },
       &ErrInvalidRequestProof},
      {"offset instead of Z", [](Fields& f) { f.t = "2026-03-01T12:00:05+00:00"; },
       &ErrInvalidRequestProof},
      {"lower-case z", [](Fields& f) { f.t = "2026-03-01T12:00:05z"; }, &ErrInvalidRequestProof},
      {"not a time", [](Fields& f) { f.t = "yesterday"; }, &ErrInvalidRequestProof},
      {"nonce 15 bytes", [](Fields& f) { f.n = B64(Bytes(15, 1)); }, &ErrInvalidRequestProof},
      {"nonce 16 bytes", [](Fields& f) { f.n = B64(Bytes(16, 1)); }, kOK},
      {"nonce 64 bytes", [](Fields& f) { f.n = B64(Bytes(64, 1)); }, kOK},
      {"nonce 65 bytes", [](Fields& f) { f.n = B64(Bytes(65, 1)); }, &ErrInvalidRequestProof},
      {"padded nonce", [](Fields& f) { f.n = B64(Bytes(16, 1)) + "=="; }, &ErrInvalidRequestProof},
      {"body hash 31 bytes", [](Fields& f) { f.b = B64(Bytes(31, 1)); }, &ErrInvalidRequestProof},
      {"standard alphabet", [](Fields& f) { f.b = "+" + B64(Bytes(32, 0xFF)).substr(1); },
       &ErrInvalidRequestProof},
      {"size 0", [](Fields& f) { f.z = "0"; }, kOK},
      {"size max int64", [](Fields& f) { f.z = "9223372036854775807"; }, kOK},
      {"size above int64", [](Fields& f) { f.z = "9223372036854775808"; }, &ErrInvalidRequestProof},
      {"size 00", [](Fields& f) { f.z = "00"; }, &ErrInvalidRequestProof},
      {"size +1", [](Fields& f) { f.z = "+1"; }, &ErrInvalidRequestProof},
      {"size -0", [](Fields& f) { f.z = "-0"; }, &ErrInvalidRequestProof},
      {"size 1e3", [](Fields& f) { f.z = "1e3"; }, &ErrInvalidRequestProof},
      {"signature 63 bytes", [](Fields& f) { f.s = B64(Bytes(63, 1)); }, &ErrInvalidRequestProof},
  };
  // Each case starts from a fresh default Fields, so one case's change never leaks into the next.
  for (const auto& c : cases) {
    Fields f;
    c.mutate(f);
    ExpectOutcome(StatusOf(Parse(f.Build())), c.want, c.name);
  }
  // Kept outside the table because its value is computed at run time, and table mutators cannot
  // capture it.
  Fields f;
  f.b = nonzero_bits;
  ExpectOutcome(StatusOf(Parse(f.Build())), &ErrInvalidRequestProof, "non-zero unused bits");
}

TEST(ParseTest, Grammar) {
  const std::string ok = Fields().Build();
  // Lets cases put a different version token, or a blank, in front of an otherwise valid header.
  const std::string rest = ok.substr(2);  // from the first ";"
  // Together the cases show these rules. Blank or empty input gives ErrMissingRequestProof, not
  // ErrInvalidRequestProof. Keys and values may be padded with white space, but "v2" must be
  // followed directly by ";". Exactly the seven one-letter keys must appear once each, in any
  // order. An empty or blank value fails.
  struct Case {
    std::string name;
    std::string header;
    const Error* want;
  } cases[] = {
      {"typical", ok, kOK},
      {"empty", "", &ErrMissingRequestProof},
      {"white space only", " \t\r\n ", &ErrMissingRequestProof},
      {"white space around the header", "\t " + ok + " \r\n", kOK},
      {"upper-case version", "V2" + rest, &ErrInvalidRequestProof},
      {"other version", "v1" + rest, &ErrInvalidRequestProof},
      {"blank before the first separator", "v2 " + rest, &ErrInvalidRequestProof},
      {"missing field", ok.substr(0, ok.rfind(';')), &ErrInvalidRequestProof},
      {"eighth field", ok + ";x=1", &ErrInvalidRequestProof},
      {"trailing separator", ok + ";", &ErrInvalidRequestProof},
      {"repeated key",
       "v2;k=device;k=device;t=2026-03-01T12:00:05Z;n=" + Fields().n + ";b=" + Fields().b +
           ";z=0;s=" + Fields().s,
       &ErrInvalidRequestProof},
      {"unknown key instead of i",
       "v2;k=device;x=dev;t=2026-03-01T12:00:05Z;n=" + Fields().n + ";b=" + Fields().b +
           ";z=0;s=" + Fields().s,
       &ErrInvalidRequestProof},
      {"piece without =",
       "v2;k=device;dev;t=2026-03-01T12:00:05Z;n=" + Fields().n + ";b=" + Fields().b +
           ";z=0;s=" + Fields().s,
       &ErrInvalidRequestProof},
      {"empty value",
       "v2;k=device;i= ;t=2026-03-01T12:00:05Z;n=" + Fields().n + ";b=" + Fields().b +
           ";z=0;s=" + Fields().s,
       &ErrInvalidRequestProof},
      {"two-letter key",
       "v2;k=device;ii=dev;t=2026-03-01T12:00:05Z;n=" + Fields().n + ";b=" + Fields().b +
           ";z=0;s=" + Fields().s,
       &ErrInvalidRequestProof},
      {"fields in another order, white space around keys and values",
       "v2; s = " + Fields().s + " ;z=0;\tb\t=\t" + Fields().b + ";n=" + Fields().n +
           ";t=2026-03-01T12:00:05Z;i=dev;k=device",
       kOK},
  };
  for (const auto& c : cases) {
    ExpectOutcome(StatusOf(Parse(c.header)), c.want, c.name);
  }
}

TEST(ParseTest, LengthBoundCountsTheValueAsReceived) {
  std::string ok = Fields().Build();
  // Guards the padding below: if the default header were longer than the bound, the size_t
  // subtraction would wrap.
  ASSERT_LT(ok.size(), kMaxHeaderBytes);
  // Trailing blanks are otherwise accepted, so exact and exact + " " differ only in length. The
  // 1024-byte bound is inclusive and counts the value before trimming.
  std::string exact = ok + std::string(kMaxHeaderBytes - ok.size(), ' ');
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_TRUE(Parse(exact).ok());
  auto over = Parse(exact + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(errors::Is(over.error(), ErrInvalidRequestProof));
  // Even white space alone is refused once it is too long.
  auto blank = Parse(std::string(1025, ' '));
  // Invalid rather than missing: the length bound is checked before the blank-header rule.
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(errors::Is(blank.error(), ErrInvalidRequestProof));
}

TEST(ParseTest, DecodedFields) {
  Fields f;
  // A fraction of ".25" decodes to 250000000 nanoseconds. A fraction must not end in zero, so this
  // is its only accepted spelling.
  f.t = "2026-03-01T12:00:05.25Z";
  f.z = "1234";
  // 24 bytes lies between the nonce bounds of 16 and 64, so the decoded length is checked away
  // from either edge.
  f.n = B64(Bytes(24, 0x44));
  auto p = Parse(f.Build());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Kind, "device");
  EXPECT_EQ(p->Identity, "dev_ice-1");
  EXPECT_EQ(p->Timestamp, Time::Date(2026, 3, 1, 12, 0, 5, 250000000));
  // The parsed time carries a zero offset, so it is UTC and compares equal to Time::Date values
  // built in UTC.
  EXPECT_EQ(p->Timestamp.OffsetSeconds(), 0);
  EXPECT_EQ(p->Nonce, Bytes(24, 0x44));
  EXPECT_EQ(Bytes(p->BodyHash.begin(), p->BodyHash.end()), Bytes(32, 0x22));
  EXPECT_EQ(p->BodySize, 1234);
  EXPECT_EQ(Bytes(p->Signature.begin(), p->Signature.end()), Bytes(64, 0x33));
  // Format is the inverse of Parse: the canonical header text comes back unchanged.
  EXPECT_EQ(Format(*p), f.Build());
}

TEST(ParseAndValidateTest, BodyBoundAndClockSkew) {
  const Duration skew = Duration::Seconds(300);
  const Duration ns = Duration::Nanoseconds(1);
  struct Case {
    std::string name;
    std::string z;
    int64_t max_body;
    Duration skew;
    Duration now_minus_stamp;
    const Error* want;
  } cases[] = {
      {"in window", "10", 10, skew, Duration(), kOK},
      {"body above maximum", "11", 10, skew, Duration(), &ErrInvalidRequestProof},
      {"negative maximum", "0", -1, skew, Duration(), &ErrInvalidRequestProof},
      {"exactly skew old", "0", 0, skew, skew, kOK},
      {"exactly skew ahead", "0", 0, skew, -skew, kOK},
      {"one ns too old", "0", 0, skew, skew + ns, &ErrExpiredRequestProof},
      {"one ns too far ahead", "0", 0, skew, -skew - ns, &ErrExpiredRequestProof},
      {"skew zero turns the check off", "0", 0, Duration(), Duration::Hours(1000), kOK},
      {"negative skew turns the check off", "0", 0, -skew, -Duration::Hours(1000), kOK},
  };
  for (const auto& c : cases) {
    Fields f;
    f.z = c.z;
    // now = stamp + now_minus_stamp, so a positive offset makes the proof old and a negative one
    // puts it in the future. Example: "one ns too old" gives now = stamp + 300 s + 1 ns. That is
    // past the inclusive 300 s bound, so the result is ErrExpiredRequestProof.
    Time stamp = kNow;
    Time now = stamp.Add(c.now_minus_stamp);
    ExpectOutcome(StatusOf(ParseAndValidate(f.Build(), c.max_body, c.skew, now)), c.want, c.name);
  }
  // A blank header still reports a missing proof through ParseAndValidate; the body and time
  // checks never run.
  auto missing = ParseAndValidate(" ", 10, skew, kNow);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrMissingRequestProof));
}

TEST(DecodeCanonicalTest, Table) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"Zg", true},        {"Zm9vYmFy", true}, {"", true},     {"Zh", false},
      {"Zg==", false},     {" Zg", false},     {"Zg ", false}, {"Zm9v\nYmFy", false},
      {"Zm9v+mFy", false}, {"Z", false},
  };
  // Only exact re-encodings pass. "Zh" differs from "Zg" only in unused low bits. "Z" is a length
  // that cannot hold a whole byte. Padding, blanks, a newline and the standard-alphabet "+" are
  // all refused. An empty input decodes successfully.
  for (const auto& c : cases) {
    auto r = decodeCanonical(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (!r.ok()) {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidRequestProof));
    }
  }
}

TEST(CanonicalQueryTest, Table) {
  // Together the cases show these rules. Pairs are ordered by key in byte order ("A" before "a"),
  // and equal keys by value. Escapes are decoded and re-encoded: a space becomes "+", "~" and "-"
  // stay bare, and reserved characters, "=" inside a value and non-ASCII bytes become upper-case
  // %XX. Empty pieces are dropped, and a key without "=" gains one. A query that does not parse,
  // such as one using ";" or a bad escape like "%zz" or "%4", is returned trimmed but otherwise as
  // is.
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"x=a%20b", "x=a+b"},
      {"x=a+b", "x=a+b"},
      {"x=%2B", "x=%2B"},
      {"a=1;b=2", "a=1;b=2"},
      {" a=1;b=2 ", "a=1;b=2"},
      {"a=%zz&b=1", "a=%zz&b=1"},
      {"a=%4", "a=%4"},
      {"a", "a="},
      {"&&a=1&", "a=1"},
      {"b=&a", "a=&b="},
      {"=x", "=x"},
      {"a=1&A=2", "A=2&a=1"},
      {"k=%7e%2d", "k=~-"},
      {"k=/?:@!", "k=%2F%3F%3A%40%21"},
      {"k=a=b", "k=a%3Db"},
      {"\xC3\xA9=\xC3\xBC", "%C3%A9=%C3%BC"},
      {"k=%ff", "k=%FF"},
      {"v=b&v=a&v=", "v=&v=a&v=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalQuery(c.raw), c.want) << c.raw;
  }
}

TEST(TokenHashTest, TrimsAndHashes) {
  // A blank token hashes to the empty string, and canonicalMessage then leaves out the token line
  // entirely.
  EXPECT_EQ(tokenHash(""), "");
  EXPECT_EQ(tokenHash(" \t "), "");
  // base64url(SHA-256("tok")), computed with Python's hashlib.
  EXPECT_EQ(tokenHash("tok"), "GnZ0607njffhrEOak8P6jjyUV4TU3sn9jjARc4svHWI");
  // Surrounding white space is trimmed before hashing, so the digest is the same as for "tok".
  EXPECT_EQ(tokenHash("  tok\n"), "GnZ0607njffhrEOak8P6jjyUV4TU3sn9jjARc4svHWI");
}

TEST(CanonicalMessageTest, Lines) {
  Fields f;
  f.t = "2026-03-01T12:00:05.25Z";
  f.z = "7";
  f.b = "AVq9f1zFei3ZS3WQ8ErYCEJzkF7jPsXOvq5iJ2qX-GI";
  auto proof = Parse(f.Build());
  ASSERT_TRUE(proof.ok());
  // The signed lines, in order, are: "request-proof-v2", kind, upper-cased method, trimmed path
  // ("/" when blank), canonical query, body hash, size, the timestamp as sent (".25" kept), nonce,
  // identity, then the token hash. There is no newline after the token hash. Without a token, the
  // message ends with the newline after the identity.
  const std::string tail = "\n" + f.b + "\n7\n2026-03-01T12:00:05.25Z\n" + f.n + "\ndev_ice-1\n";
  const std::string token_line = "GnZ0607njffhrEOak8P6jjyUV4TU3sn9jjARc4svHWI";
  struct Case {
    std::string name, method, path, query, token, want;
  } cases[] = {
      {"typical", "POST", "/v1/networks/peers", "", "tok",
       "request-proof-v2\ndevice\nPOST\n/v1/networks/peers\n" + tail + token_line},
      {"trimmed, upper-cased method", " post\t", " /v1/x ", "", "tok",
       "request-proof-v2\ndevice\nPOST\n/v1/x\n" + tail + token_line},
      {"empty path is /", "GET", "  ", "", "tok",
       "request-proof-v2\ndevice\nGET\n/\n" + tail + token_line},
      {"sorted query", "GET", "/v1/x", "b=2&a=1&a=0", "tok",
       "request-proof-v2\ndevice\nGET\n/v1/x\na=0&a=1&b=2" + tail + token_line},
      {"semicolon query signed verbatim", "GET", "/v1/x", "a=1;b=2", "tok",
       "request-proof-v2\ndevice\nGET\n/v1/x\na=1;b=2" + tail + token_line},
      {"white-space token is no token", "GET", "/v1/x", "", " \t ",
       "request-proof-v2\ndevice\nGET\n/v1/x\n" + tail},
      {"no token", "GET", "/v1/x", "", "", "request-proof-v2\ndevice\nGET\n/v1/x\n" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalMessage(c.method, c.path, c.query, c.token, *proof), c.want) << c.name;
  }
}

TEST(RequestFromHTTPTest, EscapedPath) {
  struct Case {
    std::string raw_path, want;
  } cases[] = {
      {"/v1/networks/peers", "/v1/networks/peers"},
      {"/v1/a%41", "/v1/a%41"},    // a valid escaping is kept as sent
      {"/v1/a%2fb", "/v1/a%2fb"},  // including escaped separators and lower-case hex
      {"/v1/x;y=1,z:@!*", "/v1/x;y=1,z:@!*"},
      {"/a b", "/a%20b"},  // not a valid escaping: standard escaping of /a b
      {"/caf\xC3\xA9", "/caf%C3%A9"},
      {"/a%20b\"", "/a%20b%22"},
      {"/x%zz", "/x%zz"},  // does not decode: kept as received
      {"", ""},
  };
  // Method, query and token pass through untouched; trimming and upper-casing happen later, in
  // canonicalMessage. Only the path changes. A valid escaping is kept exactly as sent, bytes that
  // need escaping are escaped, and an escape that cannot decode is kept as received.
  for (const auto& c : cases) {
    RequestValues v = RequestFromHTTP(
        {.Method = "get", .EscapedPath = c.raw_path, .RawQuery = " b=1&a=2"}, "tok");
    EXPECT_EQ(v.Path, c.want) << c.raw_path;
    EXPECT_EQ(v.Method, "get");
    EXPECT_EQ(v.RawQuery, " b=1&a=2");
    EXPECT_EQ(v.AccessToken, "tok");
  }
}

// Signs proofs for a fixed key and checks what VerifyDevice and VerifyJoin make of them.
class VerifyTest : public ::testing::Test {
 protected:
  // The fixed seed gives the same key pair on every run, so signatures are reproducible.
  VerifyTest() : key_(crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 0x5A))) {
    pub_ = key_.PublicKey();
  }

  // Always signs POST /v1/sessions with query "b=1&a=2" over body_. Only kind, identity and token
  // vary, so cases can change one request value at a time.
  Proof Signed(std::string_view kind, std::string_view identity, std::string_view token) const {
    Proof p;
    p.Kind = std::string(kind);
    p.Identity = std::string(identity);
    p.Timestamp = kNow;
    p.Nonce = Bytes(16, 0x77);
    p.BodyHash = crypto::Sha256Sum(crypto::AsBytes(body_));
    p.BodySize = static_cast<int64_t>(body_.size());
    // Built after every other field is set, because the signature covers them. Any later change to
    // a copy, like other_nonce, must fail verification.
    std::string msg = canonicalMessage("POST", "/v1/sessions", "b=1&a=2", token, p);
    p.Signature = key_.Sign(crypto::AsBytes(msg));
    return p;
  }

  const std::string body_ = "{\"a\":1}";
  crypto::Ed25519PrivateKey key_;
  crypto::Ed25519PublicKey pub_{};
};

TEST_F(VerifyTest, Device) {
  Proof p = Signed("device", "dev1", "tok");
  Proof join = Signed("join", "dev1", "tok");
  Proof bad_sig = p;
  bad_sig.Signature[10] ^= 1;
  Proof other_nonce = p;  // the nonce is covered by the signature
  other_nonce.Nonce[0] ^= 1;
  // One byte short of an Ed25519 public key; it must be refused as an invalid proof, not used.
  Bytes short_key(pub_.begin(), pub_.end() - 1);
  // "equivalent forms" pads the method, path and token with blanks, lower-cases the method and
  // reorders the query. All of these canonicalise to the signed message, so the proof still
  // verifies.
  struct Case {
    std::string name;
    const Proof* proof;
    std::string method, path, query, token;
    std::span<const uint8_t> key;
    const Error* want;
  } cases[] = {
      {"valid", &p, "POST", "/v1/sessions", "b=1&a=2", "tok", pub_, kOK},
      {"equivalent forms", &p, " post ", "/v1/sessions ", "a=2&b=1", " tok ", pub_, kOK},
      {"other method", &p, "PUT", "/v1/sessions", "b=1&a=2", "tok", pub_, &ErrInvalidRequestProof},
      {"other path", &p, "POST", "/v1/session", "b=1&a=2", "tok", pub_, &ErrInvalidRequestProof},
      {"other query", &p, "POST", "/v1/sessions", "b=1", "tok", pub_, &ErrInvalidRequestProof},
      {"other token", &p, "POST", "/v1/sessions", "b=1&a=2", "tok2", pub_, &ErrInvalidRequestProof},
      {"no token", &p, "POST", "/v1/sessions", "b=1&a=2", "", pub_, &ErrInvalidRequestProof},
      {"join proof", &join, "POST", "/v1/sessions", "b=1&a=2", "tok", pub_,
       &ErrInvalidRequestProof},
      {"bad signature", &bad_sig, "POST", "/v1/sessions", "b=1&a=2", "tok", pub_,
       &ErrInvalidRequestProof},
      {"other nonce", &other_nonce, "POST", "/v1/sessions", "b=1&a=2", "tok", pub_,
       &ErrInvalidRequestProof},
      {"31-byte key", &p, "POST", "/v1/sessions", "b=1&a=2", "tok", short_key,
       &ErrInvalidRequestProof},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // Counts calls and checks that the callback receives this proof's nonce, not some other
    // buffer.
    ReplayCheck fresh = [&](std::span<const uint8_t> nonce) {
      ++calls;
      EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), c.proof->Nonce);
      return true;
    };
    ExpectOutcome(VerifyDevice(c.method, c.path, c.query, c.token, fresh, *c.proof, c.key), c.want,
                  c.name);
    // Only a proof with a valid signature consumes its nonce.
    EXPECT_EQ(calls, c.want == kOK ? 1 : 0) << c.name;
    // A null pointer makes an empty ReplayCheck, which turns the replay check off. Every outcome
    // must be the same without it.
    ExpectOutcome(VerifyDevice(c.method, c.path, c.query, c.token, nullptr, *c.proof, c.key),
                  c.want, c.name + " without replay check");
  }
  // Reports every nonce as already seen. Because the signature is checked first, the otherwise
  // valid proof fails with ErrReplayedRequestProof and not with an invalid-proof error.
  ReplayCheck seen = [](std::span<const uint8_t>) { return false; };
  ExpectOutcome(VerifyDevice("POST", "/v1/sessions", "b=1&a=2", "tok", seen, p, pub_),
                &ErrReplayedRequestProof, "replayed");
}

TEST_F(VerifyTest, Join) {
  // A selector is the unpadded base64url of 32 bytes. Join proofs here are signed with no access
  // token.
  const std::string selector = B64(Bytes(32, 0x42));
  Proof p = Signed("join", selector, "");
  Proof device = Signed("device", "dev1", "");
  // Decodes to the same 32 bytes but is not canonical, so the expected selector itself must be
  // canonical as well as equal.
  std::string padded = selector + "=";
  struct Case {
    std::string name;
    const Proof* proof;
    std::string expected;
    const Error* want;
  } cases[] = {
      {"valid", &p, selector, kOK},
      {"device proof", &device, "dev1", &ErrInvalidRequestProof},
      {"other selector", &p, B64(Bytes(32, 0x43)), &ErrInvalidRequestProof},
      {"expected selector not canonical", &p, padded, &ErrInvalidRequestProof},
      {"expected selector with blanks", &p, " " + selector, &ErrInvalidRequestProof},
      {"expected selector of 31 bytes", &p, B64(Bytes(31, 0x42)), &ErrInvalidRequestProof},
  };
  for (const auto& c : cases) {
    // The query "a=2&b=1" differs in order from the signed "b=1&a=2". It still matches because
    // both canonicalise to the same sorted form.
    ExpectOutcome(
        VerifyJoin("POST", "/v1/sessions", "a=2&b=1", "", nullptr, *c.proof, c.expected, pub_),
        c.want, c.name);
  }
  ReplayCheck seen = [](std::span<const uint8_t>) { return false; };
  ExpectOutcome(VerifyJoin("POST", "/v1/sessions", "a=2&b=1", "", seen, p, selector, pub_),
                &ErrReplayedRequestProof, "replayed");
  // The truncated 31-byte key is refused with ErrInvalidRequestProof, as in the device case.
  ExpectOutcome(VerifyJoin("POST", "/v1/sessions", "a=2&b=1", "", nullptr, p, selector,
                           std::span<const uint8_t>(pub_).first(31)),
                &ErrInvalidRequestProof, "31-byte key");
}

TEST_F(VerifyTest, Body) {
  Proof p = Signed("device", "dev1", "");
  // longer changes the size that the proof records; same_length keeps the size and changes only
  // the hash. The two cases exercise each comparison on its own.
  std::string longer = body_ + " ";
  std::string same_length = body_;
  same_length[1] = 'b';
  ExpectOutcome(VerifyBody(crypto::AsBytes(body_), p), kOK, "same body");
  ExpectOutcome(VerifyBody(crypto::AsBytes(longer), p), &ErrInvalidRequestProof, "longer");
  ExpectOutcome(VerifyBody(crypto::AsBytes(same_length), p), &ErrInvalidRequestProof,
                "same length, other bytes");
  // A default Proof has BodySize 0. Paired with the hash of empty input, it accepts an empty body.
  Proof empty;
  empty.BodyHash = crypto::Sha256Sum({});
  ExpectOutcome(VerifyBody({}, empty), kOK, "no body");
  // Every byte of the hash counts, not only the first: a proof whose hash differs from the body's
  // in any one byte, in its lowest or its highest bit, is refused.
  for (size_t i = 0; i < p.BodyHash.size(); ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Proof tampered = p;
      tampered.BodyHash[i] ^= bit;
      ExpectOutcome(VerifyBody(crypto::AsBytes(body_), tampered), &ErrInvalidRequestProof,
                    "hash byte " + std::to_string(i) + " bit " + std::to_string(bit));
    }
  }
}

TEST(NormalizeNetworkNameTest, Table) {
  // U+023A lower-cases to U+2C65, which takes one byte more.
  std::string grows;
  // 32 copies of a two-byte character make 64 bytes, which is at the limit. Lower-casing turns
  // each into three bytes, giving 96 bytes, so the case shows the 64-byte bound applies after case
  // mapping.
  for (int i = 0; i < 32; ++i) {
    grows += "\xC8\xBA";
  }
  // Letters and decimal digits from any script pass. Number characters that are not decimal
  // digits, an emoji, blanks, "/" and invalid UTF-8 all fail, each with ErrInvalidNetworkName.
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {" Home-Lab.01_x \n", true, "home-lab.01_x"},
      {"\xC3\x84RGER", true, "\xC3\xA4rger"},                          // Ärger
      {"\xE6\x97\xA5\xE6\x9C\xAC", true, "\xE6\x97\xA5\xE6\x9C\xAC"},  // other letters
      {"\xD9\xA1\xD9\xA2", true, "\xD9\xA1\xD9\xA2"},  // Arabic-Indic decimal digits
      {"\xE2\x85\xAB", false, ""},                     // Roman numeral: a number, no digit
      {"\xC2\xB2", false, ""},                         // superscript two: no decimal digit
      {"a b", false, ""},
      {"a/b", false, ""},
      {"a\xF0\x9F\x98\x80", false, ""},
      {"a\xff", false, ""},
      {"", false, ""},
      {"  ", false, ""},
      {std::string(64, 'A'), true, std::string(64, 'a')},
      {std::string(65, 'a'), false, ""},
      {grows, false, ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeNetworkName(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidNetworkName));
    }
  }
}

TEST(ValidateJoinSecretTest, Table) {
  // The 24-byte minimum counts after trimming: 23 characters padded with blanks still fail. Outer
  // tabs are trimmed, but a tab, DEL or C1 control inside the secret fails. Case is kept, unlike
  // network names.
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {std::string(23, 'x'), false, ""},
      {" " + std::string(23, 'x') + "\n", false, ""},
      {std::string(24, 'x'), true, std::string(24, 'x')},
      {"\t correct horse battery staple \n", true, "correct horse battery staple"},
      {"Correct Horse Battery Staple", true, "Correct Horse Battery Staple"},
      {std::string(256, 'x'), true, std::string(256, 'x')},
      {std::string(257, 'x'), false, ""},
      {"correct horse\tbattery staple", false, ""},
      {"correct horse\xC2\x85"
       "battery staple",
       false, ""},
      {"correct horse\x7f battery staple", false, ""},
      {"correct horse battery st\xff", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ValidateJoinSecret(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidNetworkJoinSecret));
    }
  }
}

TEST(JoinSelectorTest, NormalisesTheNameAndChecksTheKey) {
  Bytes key(32, 0x42);
  auto a = JoinSelector("home-lab", key);
  ASSERT_TRUE(a.ok());
  // A 32-byte SHA-256 digest is 43 symbols of unpadded base64url.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(*JoinSelector("  Home-LAB\t", key), *a);
  EXPECT_NE(*JoinSelector("home-lab2", key), *a);
  EXPECT_NE(*JoinSelector("home-lab", Bytes(32, 0x43)), *a);
  // A bad name and a short key both give ErrInvalidRequestProof here, not ErrInvalidNetworkName.
  for (const auto& r : {JoinSelector("bad name", key), JoinSelector("home-lab", Bytes(31, 0x42))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidRequestProof));
  }
}

TEST(DeriveJoinVerifierTest, ErrorsComeBeforeAnyKeyWork) {
  struct Case {
    std::string name, secret;
    const Error* want;
  } cases[] = {
      {"bad name", "correct horse battery staple", &ErrInvalidNetworkName},
      {"home", std::string(23, 's'), &ErrInvalidNetworkJoinSecret},
      {"bad name", std::string(23, 's'), &ErrInvalidNetworkName},
  };
  // The third case breaks both inputs and expects the name error, so the name is validated before
  // the secret.
  for (const auto& c : cases) {
    ExpectOutcome(StatusOf(DeriveJoinVerifier(c.name, c.secret)), c.want, c.name);
  }
}

TEST(KnownAnswerTest, JoinKeyPairs) {
  // The vector file must hold exactly two records. Each record gives a hex name and secret, and
  // the expected seed, public key and selector.
  auto records = testing::ReadVectors(CORVANLINK_TESTDATA_DIR "/join_vectors.txt");
  ASSERT_EQ(records.size(), 2u);
  for (auto& r : records) {
    std::string name = testing::UnhexText(r["name_hex"]);
    // Names and secrets are stored as hex so that non-ASCII text survives the vector file byte for
    // byte.
    auto pair = deriveJoinKeyPair(name, testing::UnhexText(r["secret_hex"]));
    ASSERT_TRUE(pair.ok()) << name;
    auto seed = pair->PrivateKey.Seed();
    EXPECT_EQ(Bytes(seed.begin(), seed.end()), testing::Unhex(r["seed_hex"])) << name;
    EXPECT_EQ(Bytes(pair->PublicKey.begin(), pair->PublicKey.end()),
              testing::Unhex(r["public_key_hex"]));
    EXPECT_EQ(pair->Selector, r["selector"]);
    // JoinSelector on the vector's public key must agree with the derived pair, tying the two
    // routes to the same selector.
    EXPECT_EQ(*JoinSelector(name, testing::Unhex(r["public_key_hex"])), r["selector"]);
    EXPECT_EQ(pair->PrivateKey.PublicKey(), pair->PublicKey);
  }
}

TEST(KnownAnswerTest, OtherNetworksShareTheKeyPairNotTheSelector) {
  auto r = testing::ReadVectors(CORVANLINK_TESTDATA_DIR "/join_vectors.txt").at(0);
  Bytes pub = testing::Unhex(r["public_key_hex"]);
  // The secret padded with blanks is trimmed first, and "Office" normalises to "office". The
  // public key still equals the vector's, because the seed comes from the secret alone. The
  // selector differs, because it covers the name.
  auto office = DeriveJoinVerifier("Office", "  " + testing::UnhexText(r["secret_hex"]) + "\n");
  ASSERT_TRUE(office.ok());
  EXPECT_EQ(Bytes(office->PublicKey.begin(), office->PublicKey.end()), pub);
  EXPECT_EQ(office->Selector, *JoinSelector("office", pub));
  EXPECT_NE(office->Selector, r["selector"]);
}

TEST(KnownAnswerTest, DeviceProof) {
  auto r = testing::ReadVectors(CORVANLINK_TESTDATA_DIR "/device_proof_vector.txt").at(0);
  auto key = crypto::Ed25519PrivateKey::FromSeed(testing::Unhex(r["seed_hex"]));
  // Uses a 1 MiB body maximum (1 << 20 = 1048576 bytes) and a 300 s window around kNow, so the
  // vector's header must be stamped within five minutes of kNow.
  auto proof = ParseAndValidate(r["header"], 1 << 20, Duration::Seconds(300), kNow);
  ASSERT_TRUE(proof.ok());
  // The rebuilt canonical message must match the vector's bytes exactly; any change to the
  // canonical form breaks this case.
  EXPECT_EQ(canonicalMessage(r["method"], r["path"], r["query"], r["token"], *proof),
            testing::UnhexText(r["message_hex"]));
  auto pub = key.PublicKey();
  EXPECT_TRUE(
      VerifyDevice(r["method"], r["path"], r["query"], r["token"], nullptr, *proof, pub).ok());
  EXPECT_TRUE(VerifyBody(testing::Unhex(r["body_hex"]), *proof).ok());
  // Format must reproduce the vector's header text exactly, fixing field order and encoding.
  EXPECT_EQ(Format(*proof), r["header"]);
}

}  // namespace
}  // namespace corvanlink::requestproof
