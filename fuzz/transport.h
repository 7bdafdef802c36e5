#pragma once

// The transport targets' harness: one server core (one I/O thread, two workers, short time-outs)
// for the whole run, and for each input a new connection on a socket pair that a serve function
// runs while the input is written to the other end. No TCP and no TLS: the bytes go straight to
// the connection code the server runs after accepting (and after the TLS handshake).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/http/server_core.h"

namespace corvanlink::fuzz {

using ServeFunction = http::internal::asio::awaitable<void> (*)(http::internal::ServerCore*,
                                                                http::internal::tcp::socket,
                                                                std::string);

class TransportHarness {
 public:
  TransportHarness();
  ~TransportHarness();

  // Serves one connection with serve, writes input to it and reads everything the server sends
  // until it closes. With half_close, the write side is shut once the input is written; else the
  // server is left to end the connection (it will, at the latest at its time-outs). Aborts when
  // the connection outlives every time-out by far.
  std::string Exchange(ServeFunction serve, std::span<const uint8_t> input, bool half_close);

 private:
  std::unique_ptr<http::internal::ServerCore> core_;
};

// The handler both targets serve: it reads the body (up to 64 KiB) and answers with the method,
// path, query and body size; a "x-fuzz-status" header picks the status. HEAD answers carry
// "X-Fuzz-Head: 1".
void EchoHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace corvanlink::fuzz
