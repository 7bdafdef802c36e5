#pragma once

// The device's state directory: its key, its open session and the last attestation from the
// edge, each in a file of its own that only the owner may read, replaced atomically.

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/result.h"
#include "platform/time.h"

namespace corvanlink::device {

inline const Error ErrKeyExists = NewError("a device key already exists");
inline const Error ErrNoKey = NewError("no device key; run corvanlink-device init first");

struct SessionState {
  std::string AccessToken;
  Time ExpiresAt;
  std::string DiscoveryTicket;  // base64url; empty when the server issues none
};

struct AttestationState {
  std::string Observed;     // the endpoint the edge saw, "a.b.c.d:port" or "[v6]:port"
  std::string Attestation;  // base64url of the sealed attestation
  Time ExpiresAt;
  std::string DiscoveryID;  // base64url of the session's discovery identifier it is bound to
};

class StateDir {
 public:
  explicit StateDir(std::string path, files::FileSystem& fs = files::Default())
      : path_(std::move(path)), fs_(fs) {}

  const std::string& path() const { return path_; }
  std::string KeyPath() const { return path_ + "/device.key"; }
  std::string SessionPath() const { return path_ + "/session.json"; }
  std::string AttestationPath() const { return path_ + "/attestation.json"; }

  // Makes a new key and stores it; an existing key is never replaced (ErrKeyExists).
  Result<crypto::Ed25519PrivateKey> CreateKey();
  // ErrNoKey when there is none.
  Result<crypto::Ed25519PrivateKey> LoadKey() const;

  // Nothing when no session is stored.
  Result<std::optional<SessionState>> LoadSession() const;
  Status SaveSession(const SessionState& session);

  Result<std::optional<AttestationState>> LoadAttestation() const;
  Status SaveAttestation(const AttestationState& attestation);

 private:
  // The file's content, or nothing when it does not exist. Files that others may read or write
  // are refused: they hold secrets.
  Result<std::optional<std::string>> read(const std::string& file) const;
  Status write(const std::string& file, std::string_view content, bool replace);
  // A JSON object file with an "expiresAt" time, or nothing when the file does not exist.
  struct Record {
    boost::json::object Fields;
    Time ExpiresAt;
  };
  Result<std::optional<Record>> readRecord(const std::string& file) const;

  std::string path_;
  files::FileSystem& fs_;
};

}  // namespace corvanlink::device
