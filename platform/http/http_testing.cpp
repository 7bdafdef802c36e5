/*
 * Supplies test scaffolding for the HTTP server: a throwaway self-signed certificate, a TestServer
 * that serves on an ephemeral loopback port in a background thread and collects its error-log
 * lines, and TestConn, a raw TCP or TLS client socket. ReadHttp1Response and RoundTrip1 parse a
 * single HTTP/1 response straight off a TestConn and push any extra bytes back with Unread.
 * H2Frame, H2Preface and H2GetFrame hand-build HTTP/2 bytes. H2Client drives an nghttp2 client
 * session over a TestConn, where frames queued by Submit or Cancel go out only on Flush and
 * incoming bytes reach the per-stream callbacks only through RunUntil or Drain.
 */
#include "platform/http/http_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/netip.h"
#include "platform/strings.h"

namespace corvanlink::http::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Holds the last handshake failure for each thread, so a failed Dial on one test thread cannot
// overwrite another's message; last_tls_error reads it back.
std::string& TlsError() {
  static thread_local std::string err;
  return err;
}

// Built once and shared by every TLS TestConn for the life of the process; peer verification is
// off so the self-signed test certificate is accepted.
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// Accepts only an IPv4 "address:port" string and fills a sockaddr_in in network byte order; an
// IPv6 address or a parse error returns false.
bool ParseLoopback(const std::string& addr, sockaddr_in* out) {
  Result<netip::AddrPort> ap = netip::ParseAddrPort(addr);
  if (!ap.ok() || !ap->addr().Is4()) {
    return false;
  }
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(ap->port());
  std::array<uint8_t, 4> b = ap->addr().As4();
  std::memcpy(&out->sin_addr, b.data(), 4);
  return true;
}

}  // namespace

TestCert MakeTestCert(const std::string& dir, const std::string& name) {
  TestCert c{dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=" +
      name + " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + c.key_file + " -out " +
      c.cert_file + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::abort();
  }
  return c;
}

// Generated once per process in a fresh mkdtemp directory; later calls return the same files.
const TestCert& SharedTestCert() {
  static TestCert cert = [] {
    char dir_template[] = "/tmp/corvanlink-http-test-XXXXXX";
    char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
      std::abort();
    }
    TestCert c = MakeTestCert(dir, "localhost");
    // atexit takes a plain function pointer, so the cleanup lambda cannot capture; the path is
    // kept in a static it can reach instead.
    static std::string remove_dir = dir;
    (void)std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(remove_dir, ec);
    });
    return c;
  }();
  return cert;
}

// The error_log hook appends to diag_ under mu_ and wakes WaitForDiagnostic, so server log lines
// and serve failures arrive through one channel.
TestServer::TestServer(ServerOptions opts, bool tls, int64_t connection_limit, TestCert cert) {
  opts.error_log = [this](std::string_view line) {
    MutexLock lock(mu_);
    diag_.emplace_back(line);
    cv_.NotifyAll();
  };
  server_ = std::make_unique<Server>(std::move(opts));
  // Port 0 lets the kernel pick a free port; addr_ records the real address that tests must dial.
  Result<Listener> ln = Listener::Listen("127.0.0.1:0");
  if (!ln.ok()) {
    std::abort();
  }
  addr_ = ln->Addr();
  ln->LimitConnections(connection_limit);
  // The serving thread runs until Shutdown or Close, then stores its final Status in served_ so
  // served() reports an empty optional while serving is still in progress.
  thread_ = std::thread([this, tls, ln = *ln, cert = std::move(cert)]() mutable {
    Status st = tls ? server_->ServeTLS(ln, cert.cert_file, cert.key_file) : server_->Serve(ln);
    MutexLock lock(mu_);
    served_ = st;
    if (!st.ok() && !errors::Is(st.error(), ErrServerClosed)) {
      // Serving failed early: make it visible to the test that waits on diagnostics.
      diag_.push_back("test server: " + st.error().message());
    }
    cv_.NotifyAll();
  });
}

// StopServing joins the serving thread before Close and reset, so the thread is never running
// while server_ is destroyed.
TestServer::~TestServer() {
  (void)StopServing(Duration::Seconds(2));
  server_->Close();
  server_.reset();
}

std::vector<std::string> TestServer::diagnostics() const {
  MutexLock lock(mu_);
  return diag_;
}

// Sleeps on cv_ until some stored line contains text, and checks once more after the wait reports
// a timeout, in case the line arrived at the deadline.
bool TestServer::WaitForDiagnostic(std::string_view text, Millis timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (!HasDiagnosticLocked(text)) {
    if (!cv_.WaitUntil(mu_, deadline)) {
      return HasDiagnosticLocked(text);
    }
  }
  return true;
}

// Substring match over every line collected so far; callers must hold mu_.
bool TestServer::HasDiagnosticLocked(std::string_view text) const {
  for (const std::string& d : diag_) {
    if (d.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Graceful Shutdown gets at most timeout; the join runs either way, and a second call skips it
// because the thread is no longer joinable.
Status TestServer::StopServing(Duration timeout) {
  Status st = server_->Shutdown(Context().WithDeadline(Time::Now().Add(timeout)));
  if (thread_.joinable()) {
    thread_.join();
  }
  return st;
}

std::optional<Status> TestServer::served() const {
  MutexLock lock(mu_);
  return served_;
}

int TestConn::NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Takes ownership of fd: on any failure, including a negative fd from NewSocket, the socket is
// closed and nullptr returned.
std::unique_ptr<TestConn> TestConn::Connect(int fd, const std::string& addr) {
  sockaddr_in sa{};
  if (fd < 0 || !ParseLoopback(addr, &sa) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return nullptr;
  }
  // TCP_NODELAY stops Nagle from holding back small writes, so byte-by-byte or split requests
  // reach the server as sent.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::unique_ptr<TestConn>(new TestConn(fd, nullptr));
}

// Socket options and the optional bind to local_ip are applied before connect, since the receive
// buffer size and the source address are fixed once the connection is made.
std::unique_ptr<TestConn> TestConn::Dial(const std::string& addr, const DialOptions& opts) {
  int fd = NewSocket();
  if (fd >= 0 && opts.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.receive_buffer, sizeof(opts.receive_buffer));
  }
  if (fd >= 0 && !opts.local_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, opts.local_ip.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  std::unique_ptr<TestConn> conn = Connect(fd, addr);
  if (!conn || !opts.tls) {
    return conn;
  }
  // OpenSSL writes to the socket itself, without MSG_NOSIGNAL: a server that hangs up on a client
  // still writing must fail the write, not end the test run.
  static const bool pipe_ignored = [] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipe_ignored;
  // ssl_ is set on conn before the handshake, so a failed handshake that returns nullptr still
  // frees the SSL object in ~TestConn.
  SSL* ssl = SSL_new(ClientContext());
  conn->ssl_ = ssl;
  if (opts.max_tls_version != 0) {
    SSL_set_max_proto_version(ssl, opts.max_tls_version);
  }
  if (!opts.alpn.empty()) {
    // ALPN wire format is length-prefixed protocol names, e.g. {"h2", "http/1.1"} becomes the byte
    // 2, "h2", the byte 8, "http/1.1".
    std::string wire;
    for (const std::string& p : opts.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl, conn->fd_);
  // A 5 second receive timeout bounds the blocking handshake if the server never answers.
  timeval tv{5, 0};
  ::setsockopt(conn->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Clearing first ensures ERR_get_error reports this handshake's error rather than a stale one
  // from earlier on this thread.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    char buf[256];
    unsigned long code = ERR_get_error();
    ERR_error_string_n(code, buf, sizeof(buf));
    TlsError() = code != 0 ? buf : "handshake failed";
    return nullptr;
  }
  return conn;
}

TestConn::~TestConn() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  ::close(fd_);
}

std::string TestConn::last_tls_error() { return TlsError(); }

void TestConn::CloseNotify() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
  }
}

// Loops over partial writes until every byte is sent; any zero or negative result reports failure
// without retrying.
bool TestConn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns the next chunk available (bytes pushed back by Unread first), or "" on timeout or once
// the peer has closed; closed_ tells the two apart.
std::string TestConn::Read(Millis timeout) {
  if (!pending_.empty()) {
    return std::exchange(pending_, std::string());
  }
  auto deadline = SteadyClock::now() + timeout;
  char buf[16384];
  while (!closed_) {
    // Data OpenSSL has already decrypted and buffered is not visible to poll on the socket, so
    // polling is skipped while SSL_pending reports some.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        return "";
      }
    }
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n > 0) {
        return std::string(buf, static_cast<size_t>(n));
      }
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        continue;  // a handshake message such as a session ticket
      }
      closed_ = true;
      // Only a close_notify alert from the peer counts as a clean close; a bare TCP close or any
      // other error leaves closed_cleanly_ false.
      closed_cleanly_ = err == SSL_ERROR_ZERO_RETURN;
      return "";
    }
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) {
      return std::string(buf, static_cast<size_t>(n));
    }
    // For plain TCP, recv returning 0 (orderly close) or an error both end the connection.
    closed_ = true;
  }
  return "";
}

// Concatenates chunks until the peer closes or the deadline passes, returning whatever arrived
// either way.
std::string TestConn::ReadUntilClosed(Millis timeout) {
  auto deadline = SteadyClock::now() + timeout;
  std::string out;
  while (!closed_) {
    auto left = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      break;
    }
    out += Read(left);
  }
  return out;
}

// Empty for a plain connection or when the server selected no protocol.
std::string TestConn::alpn() const {
  if (ssl_ == nullptr) {
    return "";
  }
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string TestConn::peer_common_name() const {
  if (ssl_ == nullptr) {
    return "";
  }
  // The get1 call takes a reference to the certificate, released by X509_free once the name has
  // been copied out.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) {
    return "";
  }
  char name[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name,
                                    static_cast<int>(sizeof(name)));
  X509_free(cert);
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : "";
}

std::string TestConn::local_addr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Reads until the blank line that ends the head, then reads exactly Content-Length body bytes;
// chunked bodies are not decoded. Returns nullopt if the connection closes or the deadline passes
// first.
std::optional<Response> ReadHttp1Response(TestConn& conn, Millis timeout, bool head_request) {
  auto deadline = SteadyClock::now() + timeout;
  // At least 1 ms, so a Read right at the deadline still gets a nonzero timeout.
  auto left = [&] {
    return std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - SteadyClock::now()));
  };
  std::string data;
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (conn.closed() || SteadyClock::now() >= deadline) {
      return std::nullopt;
    }
    data += conn.Read(left());
  }
  Response r;
  std::string_view head(data.data(), end);
  std::vector<std::string_view> lines;
  // Splits the head on CRLF, e.g. "HTTP/1.1 200 OK\r\nA: b" gives "HTTP/1.1 200 OK" and "A: b";
  // pos then jumps past the end and the loop stops. An empty head yields one empty line.
  for (size_t pos = 0; pos <= head.size();) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      eol = head.size();
    }
    lines.push_back(head.substr(pos, eol - pos));
    pos = eol + 2;
  }
  std::string_view status_line = lines[0];
  if (status_line.size() < 12) {
    return std::nullopt;
  }
  // Status code sits at fixed offsets 9 to 11: in "HTTP/1.1 204 No Content" those characters are
  // "204".
  std::from_chars(status_line.data() + 9, status_line.data() + 12, r.status);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon != std::string_view::npos) {
      r.headers.Add(lines[i].substr(0, colon), strings::TrimSpace(lines[i].substr(colon + 1)));
    }
  }
  std::string rest = data.substr(end + 4);
  size_t length = 0;
  std::string_view cl = r.headers.Get("Content-Length");
  // With no usable Content-Length, from_chars finds no digits and length stays 0, so the body is
  // taken as empty.
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  // A response to HEAD carries no body even when Content-Length is set.
  if (head_request) {
    length = 0;
  }
  while (rest.size() < length) {
    if (conn.closed() || SteadyClock::now() >= deadline) {
      return std::nullopt;
    }
    rest += conn.Read(left());
  }
  r.body = rest.substr(0, length);
  // Bytes beyond this response, such as a pipelined next response, go back to the connection for
  // the next Read.
  conn.Unread(rest.substr(length));
  return r;
}

std::optional<Response> RoundTrip1(TestConn& conn, std::string_view request, Millis timeout,
                                   bool head_request) {
  if (!conn.Write(request)) {
    return std::nullopt;
  }
  return ReadHttp1Response(conn, timeout, head_request);
}

// Client connection preface: the fixed magic string followed by an empty SETTINGS frame on stream
// 0.
std::string H2Preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(NGHTTP2_SETTINGS, 0, 0, "");
}

// Frame header: 24-bit big-endian payload length, type, flags, then the 32-bit big-endian stream
// id; e.g. a 5-byte payload starts 00 00 05.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  for (int shift = 16; shift >= 0; shift -= 8) {
    f.push_back(static_cast<char>(payload.size() >> shift));
  }
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) {
    f.push_back(static_cast<char>(stream >> shift));
  }
  f.append(payload);
  return f;
}

std::string H2GetFrame(uint32_t stream, std::string_view path) {
  // HPACK without the dynamic table: :method GET and :scheme https from the static table,
  // :authority and :path as literals with indexed names (short values only).
  std::string block = "\x82\x87";
  block += "\x01\x09localhost";
  // The path length is written as one byte with no Huffman coding, so only short paths encode
  // correctly.
  block += '\x04';
  block += static_cast<char>(path.size());
  block += path;
  return H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
                 block);
}

// The session's user data is this, which is how the static callbacks reach streams_; the callbacks
// object is deleted once the session exists. The initial SETTINGS is only queued and goes out on
// the first Flush.
H2Client::H2Client(std::unique_ptr<TestConn> conn) : conn_(std::move(conn)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

int32_t H2Client::Submit(std::string_view method, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::optional<std::string> body) {
  // Pseudo-headers come first because HTTP/2 requires them before any regular header field.
  std::vector<std::pair<std::string, std::string>> all = {{":method", std::string(method)},
                                                          {":scheme", "https"},
                                                          {":authority", "localhost"},
                                                          {":path", std::string(path)}};
  all.insert(all.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  nva.reserve(all.size());
  for (auto& [n, v] : all) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                             reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  if (!body) {
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  // The read callback runs later, during Flush, by which time bodies_[id] holds the body; it hands
  // out at most length bytes per call and sets EOF once the offset reaches the end.
  nghttp2_data_provider prd;
  prd.source.ptr = this;
  prd.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) -> ssize_t {
    auto* self = static_cast<H2Client*>(src->ptr);
    const std::string& b = self->bodies_[id];
    size_t& off = self->body_offsets_[id];
    size_t n = std::min(length, b.size() - off);
    std::memcpy(buf, b.data() + off, n);
    off += n;
    if (off == b.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  };
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
  bodies_[id] = std::move(*body);
  return id;
}

// The data source always answers DEFERRED, so HEADERS go out without END_STREAM and the request
// body never follows; the stream stays open from the client side until cancelled or closed by the
// server.
int32_t H2Client::SubmitStalled(std::string_view method, std::string_view path) {
  std::string m(method);
  std::string p(path);
  std::string scheme = "https";
  std::string authority = "localhost";
  std::pair<std::string_view, std::string*> fields[] = {
      {":method", &m}, {":scheme", &scheme}, {":authority", &authority}, {":path", &p}};
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                             reinterpret_cast<uint8_t*>(v->data()), n.size(), v->size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd;
  prd.source.ptr = nullptr;
  prd.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                         nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
  return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
}

// Queues RST_STREAM with CANCEL; nothing reaches the wire until the next Flush.
void H2Client::Cancel(int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// Writes every frame nghttp2 has queued until mem_send returns 0; false on a session or socket
// error.
bool H2Client::Flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (!conn_->Write(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) {
      return false;
    }
  }
}

// Flushing first keeps queued library frames ahead of the raw bytes on the wire.
bool H2Client::SendRaw(std::string_view bytes) { return Flush() && conn_->Write(bytes); }

// Alternates sending queued frames, checking pred, and feeding up to 20 ms of received bytes into
// the session, whose callbacks update streams_ and goaway_code_.
bool H2Client::RunUntil(const std::function<bool()>& pred, Millis timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (true) {
    Flush();
    if (pred()) {
      return true;
    }
    auto now = SteadyClock::now();
    if (conn_->closed() || now >= deadline) {
      return false;
    }
    // Never waits past the deadline: a caller polling briefly between sends stays fast.
    auto left = std::chrono::ceil<Millis>(deadline - now);
    std::string data = conn_->Read(std::min(Millis(20), left));
    if (!data.empty()) {
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                               data.size());
    }
  }
}

// Processes whatever the peer has already sent, stopping at the first 1 ms read that returns
// nothing, and answers it (e.g. SETTINGS acks) through Flush.
void H2Client::Drain() {
  Flush();
  for (std::string data = conn_->Read(Millis(1)); !data.empty(); data = conn_->Read(Millis(1))) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    Flush();
  }
}

uint32_t H2Client::remote_setting(nghttp2_settings_id id) const {
  return nghttp2_session_get_remote_settings(session_, id);
}

int H2Client::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Client*>(user);
  // operator[] creates the stream entry on its first header.
  Stream& s = self->streams_[frame->hd.stream_id];
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    std::from_chars(v.data(), v.data() + v.size(), s.status);
  } else {
    s.headers.Add(n, v);
  }
  return 0;
}

int H2Client::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* user) {
  static_cast<H2Client*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Client::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Client*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_code_ = frame->goaway.error_code;
  } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
    Stream& s = self->streams_[frame->hd.stream_id];
    s.reset = true;
    s.close_code = frame->rst_stream.error_code;
  } else if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    self->streams_[frame->hd.stream_id].done = true;
  }
  return 0;
}

int H2Client::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  Stream& s = static_cast<H2Client*>(user)->streams_[id];
  s.done = true;
  s.closed = true;
  // A normal close carries code 0 and must not overwrite an error code already recorded from
  // RST_STREAM.
  if (code != 0) {
    s.close_code = code;
  }
  return 0;
}

}  // namespace corvanlink::http::testing
