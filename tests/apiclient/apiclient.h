#pragma once

// The client library's API device for tests and the load generator: connections that accept the
// tests' throw-away certificates, and devices with a fresh key unless given one.

#include <string>
#include <string_view>

#include "client/api_client.h"

namespace corvanlink::apiclient {

using client::HeaderList;
using client::Response;

class Connection : public client::Connection {
 public:
  // base: "http://127.0.0.1:port" (HTTP/1.1) or "https://..." (HTTP/2 when http2, else 1.1).
  // TLS certificates are not verified: the tests' servers use self-signed ones.
  Connection(std::string base, bool http2)
      : client::Connection({.BaseURL = std::move(base), .HTTP2 = http2, .VerifyTLS = false}) {}
};

class Device : public client::Device {
 public:
  explicit Device(Connection& conn, const crypto::Ed25519PrivateKey& key = NewKey())
      : client::Device(conn, key) {}

  static crypto::Ed25519PrivateKey NewKey() { return *crypto::Ed25519PrivateKey::Generate(); }

  // The proof header a request would carry; signing with a valid key does not fail.
  std::string ProofHeader(std::string_view method, std::string_view target, std::string_view body,
                          std::string_view token) const {
    return *client::Device::ProofHeader(method, target, body, token);
  }
};

}  // namespace corvanlink::apiclient
