#pragma once

// Test support for the transport: a self-signed certificate, a server on a loopback port, and
// blocking clients that speak raw bytes, HTTP/1.1 or HTTP/2 (through nghttp2's client session),
// so tests can send exactly what a hostile client would.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/sync.h"

namespace corvanlink::http::testing {

using Millis = std::chrono::milliseconds;

// A self-signed certificate for localhost and 127.0.0.1, made once per process with openssl.
struct TestCert {
  std::string cert_file;
  std::string key_file;
};
const TestCert& SharedTestCert();
// A self-signed certificate like the shared one, with common name name, written as
// <dir>/<name>-cert.pem and <dir>/<name>-key.pem. Aborts when openssl fails.
TestCert MakeTestCert(const std::string& dir, const std::string& name);

// A server on 127.0.0.1:0, serving in a thread, collecting its diagnostic lines.
class TestServer {
 public:
  // tls: serve TLS with cert. opts.error_log is replaced.
  TestServer(ServerOptions opts, bool tls, int64_t connection_limit = 0,
             TestCert cert = SharedTestCert());
  ~TestServer();

  const std::string& addr() const { return addr_; }
  Server& server() { return *server_; }
  std::vector<std::string> diagnostics() const;
  // True when a diagnostic line containing text arrives within timeout.
  bool WaitForDiagnostic(std::string_view text, Millis timeout) const;
  // Shuts down now (idempotent); returns Serve's result.
  Status StopServing(Duration timeout = Duration::Seconds(5));
  std::optional<Status> served() const;

 private:
  bool HasDiagnosticLocked(std::string_view text) const REQUIRES(mu_);

  std::unique_ptr<Server> server_;
  std::string addr_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::vector<std::string> diag_ GUARDED_BY(mu_);
  std::optional<Status> served_ GUARDED_BY(mu_);
  std::thread thread_;
};

struct DialOptions {
  bool tls = false;
  std::vector<std::string> alpn;  // offered protocols
  int max_tls_version = 0;        // e.g. TLS1_2_VERSION; 0: library default
  int receive_buffer = 0;         // SO_RCVBUF before connecting; 0: the system's
  std::string local_ip{};         // an IPv4 address to connect from; empty: the system's choice
};

// A blocking client connection with time-limited reads.
class TestConn {
 public:
  // nullptr when the connection or the TLS handshake fails.
  static std::unique_ptr<TestConn> Dial(const std::string& addr, const DialOptions& opts = {});
  // Connects a socket created earlier (see NewSocket); for tests that must hold no spare fd.
  static std::unique_ptr<TestConn> Connect(int fd, const std::string& addr);
  static int NewSocket();
  ~TestConn();

  bool Write(std::string_view data);
  // Whatever arrives within timeout (empty on time-out or once closed).
  std::string Read(Millis timeout);
  // Everything until the peer closes or timeout passes.
  std::string ReadUntilClosed(Millis timeout);
  // Bytes returned by a reader but not used yet, read first next time.
  void Unread(std::string data) { pending_ = std::move(data) + pending_; }
  bool closed() const { return closed_; }
  // The server ended its TLS session with close_notify (after closed()).
  bool closed_cleanly() const { return closed_cleanly_; }
  // Sends close_notify; the connection stays open.
  void CloseNotify();
  int fd() const { return fd_; }
  std::string alpn() const;
  // The common name of the certificate the server presented; empty without TLS.
  std::string peer_common_name() const;
  std::string local_addr() const;
  // The TLS handshake error, if Dial failed at it.
  static std::string last_tls_error();

 private:
  TestConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd_;
  SSL* ssl_;
  bool closed_ = false;
  bool closed_cleanly_ = false;
  std::string pending_;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// Reads one HTTP/1.x answer (body by Content-Length, none for HEAD); nullopt on time-out or
// close.
std::optional<Response> ReadHttp1Response(TestConn& conn, Millis timeout,
                                          bool head_request = false);
// Sends raw request bytes and reads one answer.
std::optional<Response> RoundTrip1(TestConn& conn, std::string_view request,
                                   Millis timeout = Millis(5000), bool head_request = false);

// Raw HTTP/2 bytes, for clients that break the rules nghttp2's client keeps (stream limits,
// reading what they are sent): the connection preface with empty SETTINGS, one frame, and a
// HEADERS frame that is a whole GET request (END_HEADERS and END_STREAM) on the given stream.
std::string H2Preface();
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string H2GetFrame(uint32_t stream, std::string_view path);

// An HTTP/2 client over a TLS TestConn that negotiated h2.
class H2Client {
 public:
  explicit H2Client(std::unique_ptr<TestConn> conn);
  ~H2Client();

  struct Stream {
    int status = 0;
    Headers headers;
    std::string body;
    bool done = false;        // END_STREAM received or stream closed
    bool closed = false;      // closed on both sides, or reset
    uint32_t close_code = 0;  // error code of the closing RST_STREAM
    bool reset = false;
  };

  // Queues a request; pseudo-headers first from method, path; extra headers after.
  int32_t Submit(std::string_view method, std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 std::optional<std::string> body = std::nullopt);
  // A request whose body never comes: HEADERS without END_STREAM, then nothing.
  int32_t SubmitStalled(std::string_view method, std::string_view path);
  // Cancels a stream (RST_STREAM CANCEL).
  void Cancel(int32_t id);
  // Sends what nghttp2 queued.
  bool Flush();
  // Writes bytes as they are, after what nghttp2 queued.
  bool SendRaw(std::string_view bytes);
  // Exchanges data until pred holds, the connection closes or timeout passes; returns pred().
  bool RunUntil(const std::function<bool()>& pred, Millis timeout = Millis(5000));
  // Sends what is queued and takes in everything the server has sent so far, waiting for
  // nothing more.
  void Drain();

  Stream& stream(int32_t id) { return streams_[id]; }
  bool closed() const { return conn_->closed(); }
  std::optional<uint32_t> goaway_code() const { return goaway_code_; }
  uint32_t remote_setting(nghttp2_settings_id id) const;

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);

  std::unique_ptr<TestConn> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, std::string> bodies_;  // request bodies being sent
  std::map<int32_t, size_t> body_offsets_;
  std::optional<uint32_t> goaway_code_;
};

}  // namespace corvanlink::http::testing
