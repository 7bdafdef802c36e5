#pragma once

// A device speaking the control-plane API over libcurl: every request signed with a fresh proof,
// HTTP/1.1 over plain TCP or HTTP/2 over TLS. Used by the end-to-end tests and the load
// generator.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/proof.h"
#include "platform/crypto.h"
#include "platform/result.h"
#include "protocol/requestproof/requestproof.h"

namespace corvanlink::apiclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_*
  HeaderList headers;     // names in lower case
  std::string body;

  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
};

// One connection's worth of HTTP: a curl handle kept alive between requests.
class Connection {
 public:
  // base: "http://127.0.0.1:port" (HTTP/1.1) or "https://..." (HTTP/2 when http2, else 1.1).
  // TLS certificates are not verified: the tests' servers use self-signed ones.
  Connection(std::string base, bool http2);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends exactly these headers besides curl's own (Host, Content-Length); nothing else is added.
  Result<Response> Do(std::string_view method, std::string_view target, std::string_view body,
                      const HeaderList& headers);

 private:
  std::string base_;
  bool http2_;
  CURL* curl_;
};

// A device: its key, its session token, and the signed requests it makes.
class Device {
 public:
  explicit Device(Connection& conn, crypto::Ed25519PrivateKey key = NewKey());

  static crypto::Ed25519PrivateKey NewKey();

  const std::string& id() const { return id_; }
  const crypto::Ed25519PrivateKey& key() const { return key_; }
  const std::string& token() const { return token_; }
  void set_token(std::string token) { token_ = std::move(token); }

  // POST /v1/networks/join signed with the network's join key pair.
  Result<Response> Join(const requestproof::JoinKeyPair& join_key, std::string_view network_name,
                        std::string_view device_name);
  // POST /v1/sessions; keeps the token on success.
  Result<Response> OpenSession();
  // A request signed by the device, with its bearer token (when it has one).
  Result<Response> Call(std::string_view method, std::string_view target,
                        std::string_view body = "", HeaderList extra = {});
  // The proof header a request would carry.
  std::string ProofHeader(std::string_view method, std::string_view target, std::string_view body,
                          std::string_view token) const;

 private:
  Connection& conn_;
  crypto::Ed25519PrivateKey key_;
  std::string id_;
  std::string token_;
};

}  // namespace corvanlink::apiclient
