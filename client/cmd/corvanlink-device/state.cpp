/*
 * Stores and loads the device's key, session and attestation as small files under one directory.
 * Every load goes through read, which refuses non-regular files, files with any group or other
 * permission bit and files over 64 KiB, and which treats a missing file as nothing. Session and
 * attestation loads then go through readRecord, which requires a JSON object with a parsable
 * expiresAt. Saves go through write; the key alone is written with replacing turned off.
 */
#include "client/cmd/corvanlink-device/state.h"

#include <boost/json.hpp>
#include <cerrno>

#include "platform/base64url.h"
#include "platform/strings.h"

namespace corvanlink::device {
namespace {

namespace json = boost::json;

constexpr size_t kMaxStateFileBytes = size_t{64} * 1024;

// Zeroes a string's bytes in place; used for texts that held a key seed.
void wipe(std::string& s) {
  crypto::Wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

// Renders the low twelve permission bits as four octal digits, filled from the right: 0644 gives
// '4', '4', '6', then '0'.
std::string permissionsText(uint32_t perm) {
  std::string out = "0000";
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + (perm & 7));
    perm >>= 3;
  }
  return out;
}

std::string stringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

Result<json::object> parseObject(const std::string& file, const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    return NewError(file + ": not a JSON object");
  }
  return std::move(v.as_object());
}

// A missing or non-string field is passed on as an empty string for ParseRFC3339 to judge; its
// error is prefixed with file and key.
Result<Time> timeField(const std::string& file, const json::object& o, std::string_view key) {
  auto t = ParseRFC3339(stringField(o, key));
  if (!t.ok()) {
    return NewError(file + ": " + std::string(key) + ": " + t.error().message());
  }
  return *t;
}

}  // namespace

Result<std::optional<std::string>> StateDir::read(const std::string& file) const {
  auto f = fs_.OpenRead(file);
  if (!f.ok()) {
    // Only ENOENT counts as nothing; any other open error is returned.
    if (errors::IsErrno(f.error(), ENOENT)) {
      return std::optional<std::string>();
    }
    return f.error();
  }
  auto info = f->Stat();
  if (!info.ok()) {
    return info.error();
  }
  if (!info->IsRegular()) {
    return NewError(file + ": not a regular file");
  }
  // Any bit in 077 refuses the file: 0600 and 0400 pass, 0640 does not.
  if ((info->Permissions() & 077) != 0) {
    return NewError(file + ": permissions " + permissionsText(info->Permissions()) +
                    " let others in; it must be 0600");
  }
  // Reading one byte past the limit tells a file of exactly 64 KiB apart from a larger one.
  auto data = files::ReadAtMost(*f, kMaxStateFileBytes + 1);
  if (!data.ok()) {
    return data.error();
  }
  if (data->size() > kMaxStateFileBytes) {
    return NewError(file + ": too large");
  }
  std::string text(strings::View(*data));
  // The raw bytes are wiped once copied, since the key file is read through here too.
  crypto::Wipe(*data);
  return std::optional<std::string>(std::move(text));
}

Status StateDir::write(const std::string& file, std::string_view content, bool replace) {
  // The directory is created 0700 when missing.
  return files::WriteFileAtomic(fs_, file, strings::Bytes(content),
                                {.TempPrefix = ".device-tmp-", .Replace = replace});
}

Result<crypto::Ed25519PrivateKey> StateDir::CreateKey() {
  // Linking the new file into place refuses an existing one too; this only says so early.
  if (fs_.Lstat(KeyPath()).ok()) {
    return WrapError(ErrKeyExists.message() + " in " + KeyPath(), ErrKeyExists);
  }
  auto key = crypto::Ed25519PrivateKey::Generate();
  if (!key.ok()) {
    return key.error();
  }
  // Only the seed is stored, as base64url plus a newline that LoadKey trims.
  std::string text = base64url::Encode(key->Seed()) + "\n";
  Status st = write(KeyPath(), text, false);
  // Wiped whether or not the write succeeded.
  wipe(text);
  if (!st.ok()) {
    // A key linked into place between the Lstat and the write shows up as EEXIST and gets the same
    // error.
    if (errors::IsErrno(st.error(), EEXIST)) {
      return WrapError(ErrKeyExists.message() + " in " + KeyPath(), ErrKeyExists);
    }
    return st.error();
  }
  return key;
}

Result<crypto::Ed25519PrivateKey> StateDir::LoadKey() const {
  auto text = read(KeyPath());
  if (!text.ok()) {
    return text.error();
  }
  if (!text->has_value()) {
    return ErrNoKey;
  }
  std::string& t = **text;
  // DecodeExact fails unless the trimmed text decodes to exactly a seed's length.
  auto seed = base64url::DecodeExact(strings::TrimSpace(t), crypto::kEd25519SeedSize);
  wipe(t);
  if (!seed) {
    return NewError(KeyPath() + ": not a base64url Ed25519 seed");
  }
  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::FromSeed(*seed);
  crypto::Wipe(*seed);
  return key;
}

Result<std::optional<StateDir::Record>> StateDir::readRecord(const std::string& file) const {
  auto text = read(file);
  if (!text.ok()) {
    return text.error();
  }
  if (!text->has_value()) {
    return std::optional<Record>();
  }
  auto o = parseObject(file, **text);
  if (!o.ok()) {
    return o.error();
  }
  auto expires = timeField(file, *o, "expiresAt");
  if (!expires.ok()) {
    return expires.error();
  }
  return std::optional<Record>(Record{.Fields = std::move(*o), .ExpiresAt = *expires});
}

Result<std::optional<SessionState>> StateDir::LoadSession() const {
  auto r = readRecord(SessionPath());
  if (!r.ok() || !r->has_value()) {
    // Both a read error and a missing file end here: the error is passed on, and a missing file
    // gives nothing.
    return r.ok() ? Result<std::optional<SessionState>>(std::nullopt) : r.error();
  }
  const json::object& o = (*r)->Fields;
  SessionState s{.AccessToken = stringField(o, "accessToken"),
                 .ExpiresAt = (*r)->ExpiresAt,
                 .DiscoveryTicket = stringField(o, "discoveryTicket")};
  // The discovery ticket may be empty, but a session without an access token is refused.
  if (s.AccessToken.empty()) {
    return NewError(SessionPath() + ": no access token");
  }
  return std::optional<SessionState>(std::move(s));
}

Status StateDir::SaveSession(const SessionState& session) {
  // The expiry is written in UTC with nanoseconds, so LoadSession gets back the same time,
  // fractions included.
  std::string text = json::serialize(json::object{
      {"accessToken", session.AccessToken},
      {"expiresAt", session.ExpiresAt.UTC().FormatRFC3339Nano()},
      {"discoveryTicket", session.DiscoveryTicket},
  });
  return write(SessionPath(), text + "\n", true);
}

Result<std::optional<AttestationState>> StateDir::LoadAttestation() const {
  auto r = readRecord(AttestationPath());
  if (!r.ok() || !r->has_value()) {
    return r.ok() ? Result<std::optional<AttestationState>>(std::nullopt) : r.error();
  }
  const json::object& o = (*r)->Fields;
  // Beyond expiresAt no field is checked; missing ones load as empty strings.
  return std::optional<AttestationState>(AttestationState{
      .Observed = stringField(o, "observed"),
      .Attestation = stringField(o, "attestation"),
      .ExpiresAt = (*r)->ExpiresAt,
      .DiscoveryID = stringField(o, "discoveryId"),
  });
}

Status StateDir::SaveAttestation(const AttestationState& attestation) {
  std::string text = json::serialize(json::object{
      {"observed", attestation.Observed},
      {"attestation", attestation.Attestation},
      {"expiresAt", attestation.ExpiresAt.UTC().FormatRFC3339Nano()},
      {"discoveryId", attestation.DiscoveryID},
  });
  return write(AttestationPath(), text + "\n", true);
}

}  // namespace corvanlink::device
