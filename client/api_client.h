#pragma once

// A device speaking the control-plane API over libcurl: one connection kept alive between
// requests (HTTP/2 over TLS when the server offers it through ALPN, HTTP/1.1 over plain TCP for
// the server's insecure development mode), and every request signed with a fresh request proof.

#include <curl/curl.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/duration.h"
#include "platform/result.h"
#include "protocol/requestproof/requestproof.h"

namespace corvanlink::client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_*
  HeaderList headers;     // names in lower case
  std::string body;

  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
};

struct ConnectionOptions {
  // "https://host:port" or "http://host:port", without a trailing path.
  std::string BaseURL = {};
  // Ask for HTTP/2 through ALPN on https; plain http always speaks HTTP/1.1.
  bool HTTP2 = true;
  // A PEM bundle of the certificate authorities to trust instead of the system's.
  std::string CAFile = {};
  // Off only for tests against servers with throw-away certificates.
  bool VerifyTLS = true;
  Duration Timeout = Duration::Seconds(20);
};

// One connection's worth of HTTP: a curl handle kept alive between requests. Not for use by
// two threads at once.
class Connection {
 public:
  explicit Connection(ConnectionOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ConnectionOptions& options() const { return options_; }

  // Sends exactly these headers besides curl's own (Host, Content-Length); nothing else is added.
  // A failure to reach the server or to read its answer is an error; any status is a Response.
  Result<Response> Do(std::string_view method, std::string_view target, std::string_view body,
                      const HeaderList& headers);

 private:
  ConnectionOptions options_;
  CURL* curl_;
};

// A device: its key, its session token, and the signed requests it makes.
class Device {
 public:
  Device(Connection& conn, const crypto::Ed25519PrivateKey& key);

  const std::string& id() const { return id_; }
  const crypto::Ed25519PrivateKey& key() const { return key_; }
  const std::string& token() const { return token_; }
  void set_token(std::string token) { token_ = std::move(token); }

  // POST /v1/networks/join signed with the network's join key pair.
  Result<Response> Join(const requestproof::JoinKeyPair& join_key, std::string_view network_name,
                        std::string_view device_name);
  // POST /v1/sessions; keeps the token of a 201 answer.
  Result<Response> OpenSession();
  // A request signed by the device, with its bearer token (when it has one).
  Result<Response> Call(std::string_view method, std::string_view target,
                        std::string_view body = "", HeaderList extra = {});
  // The proof header a request would carry.
  Result<std::string> ProofHeader(std::string_view method, std::string_view target,
                                  std::string_view body, std::string_view token) const;

 private:
  struct Signed {
    std::string body;
    HeaderList headers;
  };
  // Sends what sign makes.
  Result<Response> send(std::string_view method, std::string_view target,
                        const std::function<Result<Signed>()>& sign);

  Connection& conn_;
  crypto::Ed25519PrivateKey key_;
  std::string id_;
  std::string token_;
};

}  // namespace corvanlink::client
