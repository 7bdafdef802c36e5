#include "platform/http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "platform/http/server_core.h"

namespace corvanlink::http {
namespace internal {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

Status CheckReadable(std::string_view path) {
  std::string p(path);
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) {
    return SysError("open", p, errno);
  }
  (void)std::fclose(f);
  return OkStatus();
}

// A private key grants nothing to others and no write access to its group, as the other secret
// files; a group may read it (keys shared with a certificate group are the common layout).
Status CheckKeyPermissions(const std::string& key_file) {
  struct stat st {};
  if (::stat(key_file.c_str(), &st) != 0) {
    return SysError("stat", key_file, errno);
  }
  if ((st.st_mode & 027) != 0) {
    return NewError("tls: failed to load private key " + key_file +
                    ": secret file permissions are too broad");
  }
  return OkStatus();
}

// Picks h2 when offered and enabled, else http/1.1; without either the handshake goes on with no
// protocol selected, which means HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  bool http2 = arg != nullptr;
  const unsigned char* http11 = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) {
      break;
    }
    std::string_view proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (http2 && proto == "h2") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    if (proto == "http/1.1") {
      http11 = in + i + 1;
    }
    i += 1 + len;
  }
  if (http11 != nullptr) {
    *out = http11;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Whether a connection's first five bytes, which a TLS client makes a record header of, are the
// start of a plain HTTP request instead.
bool LooksLikeHttp(std::string_view first) {
  for (std::string_view start : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first == start) {
      return true;
    }
  }
  return false;
}

Duration HandshakeTimeout(const ServerOptions& o) {
  Duration best;
  for (Duration d : {o.read_header_timeout, o.read_timeout, o.write_timeout}) {
    if (d.count() > 0 && (best.count() == 0 || d < best)) {
      best = d;
    }
  }
  return best;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(std::string_view cert_file,
                                                           std::string_view key_file, bool http2) {
  if (Status st = CheckReadable(cert_file); !st.ok()) {
    return st.error();
  }
  if (Status st = CheckReadable(key_file); !st.ok()) {
    return st.error();
  }
  if (Status st = CheckKeyPermissions(std::string(key_file)); !st.ok()) {
    return st.error();
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.3 resumes from tickets; a server-side cache would only hold memory per handshake.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  std::string cert(cert_file);
  std::string key(key_file);
  if (SSL_CTX_use_certificate_chain_file(c, cert.c_str()) != 1) {
    return NewError("tls: failed to load certificate " + cert + ": " + OpenSSLErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return NewError("tls: failed to load private key " + key + ": " + OpenSSLErrorText());
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, http2 ? ctx.get() : nullptr);
  return ctx;
}

// Accepts connections from one listener while fewer than its limit are open.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(ServerCore* core, tcp::acceptor acceptor, Listener listener,
             std::shared_ptr<asio::ssl::context> tls)
      : core_(core),
        acceptor_(std::move(acceptor)),
        listener_(std::move(listener)),
        serves_tls_(tls != nullptr),
        tls_(std::move(tls)),
        slot_event_(acceptor_.get_executor()),
        backoff_timer_(acceptor_.get_executor()) {}

  std::future<Status> Start() {
    auto fut = result_.get_future();
    auto self = shared_from_this();
    asio::co_spawn(
        acceptor_.get_executor(), [self] { return self->Run(); }, asio::detached);
    return fut;
  }

  // Any thread.
  void Stop() {
    auto self = shared_from_this();
    asio::post(acceptor_.get_executor(), [self] {
      self->stopped_ = true;
      boost::system::error_code ec;
      self->acceptor_.cancel(ec);
      self->backoff_timer_.cancel();
      self->slot_event_.Notify();
    });
  }

  // Whether connections accepted here speak TLS; set once, at the start.
  bool ServesTls() const { return serves_tls_; }

  // Connections accepted from now on use ctx; those open keep the context they began with. Any
  // thread.
  void ReplaceTls(std::shared_ptr<asio::ssl::context> ctx) {
    MutexLock lock(tls_mu_);
    tls_ = std::move(ctx);
  }

  // A connection accepted here has closed. Any thread.
  void Released() {
    open_.fetch_sub(1);
    auto self = shared_from_this();
    asio::post(acceptor_.get_executor(), [self] { self->slot_event_.Notify(); });
  }

 private:
  asio::awaitable<void> Run() {
    Status result = ErrServerClosed;
    Duration backoff;
    for (;;) {
      for (;;) {
        int64_t limit = listener_.connection_limit();
        if (stopped_ || limit <= 0 || open_.load() < limit) {
          break;
        }
        co_await slot_event_.Wait();
      }
      if (stopped_) {
        break;
      }
      auto [ec, socket] = co_await acceptor_.async_accept(core_->ConnectionExecutor(), kTuple);
      if (ec) {
        if (stopped_ || ec == asio::error::operation_aborted) {
          break;
        }
        int e = ec.value();
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          backoff = backoff.count() == 0 ? Duration::Milliseconds(5)
                                         : std::min(backoff * 2, Duration::Seconds(1));
          core_->Diag("http: Accept error: " + SysError("accept", "", e).message() +
                      "; retrying in " + backoff.String());
          backoff_timer_.expires_after(std::chrono::nanoseconds(backoff.count()));
          co_await backoff_timer_.async_wait(kTuple);
          continue;
        }
        if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == EAGAIN) {
          continue;
        }
        result = SysError("accept", "", e);
        break;
      }
      backoff = Duration();
      open_.fetch_add(1);
      auto self = shared_from_this();
      std::shared_ptr<void> slot(nullptr, [self](void*) { self->Released(); });
      auto ex = socket.get_executor();
      std::shared_ptr<std::atomic<int64_t>> serving = core_->serving();
      serving->fetch_add(1);
      std::shared_ptr<asio::ssl::context> tls;
      {
        MutexLock lock(tls_mu_);
        tls = tls_;
      }
      asio::co_spawn(ex, ServeConnection(core_, std::move(socket), std::move(tls), std::move(slot)),
                     [serving, ex](const std::exception_ptr&) {
                       // Counted down in a handler of its own, once the spawned coroutine's last
                       // frame is gone too.
                       asio::post(ex, [serving] { serving->fetch_sub(1); });
                     });
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    (void)listener_.Close();
    result_.set_value(result);
  }

  ServerCore* core_;
  tcp::acceptor acceptor_;
  Listener listener_;
  const bool serves_tls_;
  Mutex tls_mu_;
  std::shared_ptr<asio::ssl::context> tls_ GUARDED_BY(tls_mu_);
  Event slot_event_;
  asio::steady_timer backoff_timer_;
  std::atomic<int64_t> open_{0};
  bool stopped_ = false;
  std::promise<Status> result_;
};

asio::awaitable<void> ServeConnection(ServerCore* core, tcp::socket socket,
                                      std::shared_ptr<asio::ssl::context> tls,
                                      [[maybe_unused]] std::shared_ptr<void> slot) {
  // slot lives in the coroutine frame: the connection counts against the limit until we return.
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) {
    co_return;
  }
  std::string remote = FormatEndpoint(peer);
  if (!tls) {
    co_await ServeHttp1(core, std::move(socket), std::move(remote));
    co_return;
  }

  auto ex = socket.get_executor();
  TlsStream stream(std::move(socket), *tls);
  // The handshake is bounded like reading a request, and ended by a shutdown.
  struct Guard {
    tcp::socket* socket = nullptr;
    bool done = false;
    bool timed_out = false;
  };
  auto guard = std::make_shared<Guard>();
  guard->socket = &stream.next_layer();
  auto cancel = [guard, ex](bool timed_out) {
    asio::post(ex, [guard, timed_out] {
      if (!guard->done) {
        guard->timed_out = timed_out;
        boost::system::error_code ignored;
        guard->socket->cancel(ignored);
      }
    });
  };
  auto deadline = std::make_shared<DeadlineSlot>([cancel] { cancel(true); });
  deadline->Set(DeadlineAfter(SteadyClock::now(), HandshakeTimeout(core->options())));
  uint64_t reg = core->Register([cancel] { cancel(false); }, [cancel] { cancel(false); }, deadline);
  if (reg == 0) {
    co_return;
  }
  auto [hs_ec] = co_await stream.async_handshake(kTuple);
  guard->done = true;
  core->Unregister(reg);
  if (hs_ec) {
    if (LooksLikeHttp(stream.first_bytes())) {
      // Someone typed http:// for https://: tell them, in the only words they can read.
      static constexpr std::string_view kPlainHttp =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      // One short write to a connection that has sent, not read: the socket takes it whole.
      boost::system::error_code ignored;
      stream.next_layer().write_some(asio::buffer(kPlainHttp), ignored);
      co_return;
    }
    std::string why = guard->timed_out ? "i/o timeout" : hs_ec.message();
    core->Diag("http: TLS handshake error from " + remote + ": " + why);
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
    co_await ServeHttp2(core, std::move(stream), std::move(remote));
  } else {
    co_await ServeHttp1(core, std::move(stream), std::move(remote));
  }
}

namespace {

// The server whose I/O loop runs on this thread, if any.
thread_local const ServerCore* io_thread_of = nullptr;

int IoThreadCount(const ServerOptions& o) {
  return o.io_threads > 0 ? o.io_threads
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

ServerCore::ServerCore(ServerOptions options)
    : opts_(std::move(options)),
      io_thread_count_(IoThreadCount(opts_)),
      io_(io_thread_count_),
      sweep_timer_(asio::make_strand(io_)) {
  // A tenth of the shortest time-out, so deadlines are kept to within 10%, and never coarser than
  // 100 ms (connections linger 500 ms when closing).
  Duration shortest = Duration::Milliseconds(1000);
  for (Duration d :
       {opts_.read_header_timeout, opts_.read_timeout, opts_.write_timeout, opts_.idle_timeout}) {
    if (d.count() > 0 && d < shortest) {
      shortest = d;
    }
  }
  sweep_tick_ = std::clamp(std::chrono::nanoseconds(shortest.count() / 10),
                           std::chrono::nanoseconds(std::chrono::milliseconds(5)),
                           std::chrono::nanoseconds(std::chrono::milliseconds(100)));
  asio::co_spawn(sweep_timer_.get_executor(), Sweep(), asio::detached);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int io_threads = io_thread_count_;
  const int start_workers = static_cast<int>(std::max(16u, 8 * cores));
  const int max_workers = opts_.worker_threads > 0 ? opts_.worker_threads : start_workers;
  workers_ = std::make_unique<WorkerPool>(std::min(start_workers, max_workers), max_workers);
  work_.emplace(io_.get_executor());
  running_io_threads_ = io_threads;
  for (int i = 0; i < io_threads; ++i) {
    io_threads_.emplace_back([this] {
      io_thread_of = this;
      io_.run();
      MutexLock lock(mu_);
      --running_io_threads_;
      cv_.NotifyAll();
    });
  }
}

ServerCore::~ServerCore() {
  // Stop throws only when a mutex or a thread join fails: nothing is left to recover then.
  try {
    Stop();
  } catch (...) {
    std::abort();
  }
}

asio::any_io_executor ServerCore::ConnectionExecutor() {
  if (io_thread_count_ == 1) {
    return io_.get_executor();
  }
  return asio::make_strand(io_);
}

asio::awaitable<void> ServerCore::Sweep() {
  std::vector<std::shared_ptr<DeadlineSlot>> due;
  while (sweeping_.load()) {
    sweep_timer_.expires_after(sweep_tick_);
    co_await sweep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    int64_t now = SteadyClock::now().time_since_epoch().count();
    {
      MutexLock lock(mu_);
      for (auto& [id, c] : conns_) {
        if (c.deadline && c.deadline->Due(now)) {
          due.push_back(c.deadline);
        }
      }
    }
    for (auto& slot : due) {
      slot->fire_();
    }
    due.clear();
  }
}

void ServerCore::RunHandler(std::shared_ptr<Exchange> ex, std::function<void()> done) {
  active_handlers_.fetch_add(1, std::memory_order_relaxed);
  Exchange* raw = ex.get();
  raw->done = std::move(done);
  raw->self = std::move(ex);
  // Two pointers: the task is stored without an allocation.
  auto task = [this, raw] { RunTask(raw); };
  // On an I/O thread, wake a worker once everything that was ready has been read, so a burst of
  // requests costs one wake-up.
  WorkerPool::Queued queued = WorkerPool::Queued::kBehind;
  if (io_thread_of != this) {
    queued = workers_->Post(task) ? WorkerPool::Queued::kBehind : WorkerPool::Queued::kRefused;
  } else {
    queued = workers_->PostDeferred(task);
  }
  if (queued == WorkerPool::Queued::kFirst) {
    asio::post(io_, [this] { workers_->Flush(); });
  } else if (queued == WorkerPool::Queued::kRefused) {
    // Stopping: the handler never runs, and the exchange no longer keeps itself.
    raw->done = nullptr;
    raw->self.reset();
    active_handlers_.fetch_sub(1, std::memory_order_release);
  }
}

void ServerCore::RunTask(Exchange* ex) {
  try {
    opts_.handler(ex->response, ex->request);
  } catch (const std::exception& e) {
    ex->panic = e.what();
  } catch (...) {
    ex->panic = "unknown exception";
  }
  bool first = false;
  {
    MutexLock lock(finished_mu_);
    first = finished_.empty();
    finished_.push_back(std::move(ex->self));
  }
  if (first) {
    asio::post(io_, [this] { RunFinished(); });
  }
  // Shutdown looks at the count every few milliseconds: no lock or wake-up per request.
  active_handlers_.fetch_sub(1, std::memory_order_release);
}

void ServerCore::RunFinished() {
  std::vector<std::shared_ptr<Exchange>> batch;
  {
    MutexLock lock(finished_mu_);
    batch.swap(spare_);
    batch.swap(finished_);
  }
  for (std::shared_ptr<Exchange>& ex : batch) {
    // A callback may hold the exchange itself: it goes before it runs.
    std::function<void()> done = std::move(ex->done);
    ex.reset();
    done();
  }
  batch.clear();
  MutexLock lock(finished_mu_);
  if (spare_.capacity() < batch.capacity()) {
    spare_.swap(batch);
  }
}

uint64_t ServerCore::Register(std::function<void()> on_shutdown, std::function<void()> on_close,
                              std::shared_ptr<DeadlineSlot> deadline) {
  MutexLock lock(mu_);
  if (shutting_down_) {
    return 0;
  }
  uint64_t id = next_id_++;
  conns_.emplace(id, Conn{std::move(on_shutdown), std::move(on_close), std::move(deadline)});
  return id;
}

void ServerCore::Unregister(uint64_t id) {
  MutexLock lock(mu_);
  conns_.erase(id);
  cv_.NotifyAll();
}

Status ServerCore::ReplaceTls(std::shared_ptr<asio::ssl::context> tls) {
  MutexLock lock(mu_);
  bool replaced = false;
  for (const std::shared_ptr<AcceptLoop>& loop : acceptors_) {
    if (loop->ServesTls()) {
      loop->ReplaceTls(tls);
      replaced = true;
    }
  }
  if (!replaced) {
    return NewError("http: not serving TLS");
  }
  return OkStatus();
}

bool ServerCore::shutting_down() const {
  MutexLock lock(mu_);
  return shutting_down_;
}

Status ServerCore::Serve(Listener& listener, std::shared_ptr<asio::ssl::context> tls) {
  int fd = listener.fd();
  if (fd < 0) {
    return NewError("http: serve on a closed listener");
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError("getsockname", "", errno);
  }
  // The acceptor owns a duplicate, so closing the Listener later never closes a reused number.
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    return SysError("dup", "", errno);
  }
  tcp::acceptor acceptor(asio::make_strand(io_));
  boost::system::error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    return NewError("http: " + ec.message());
  }
  auto loop = std::make_shared<AcceptLoop>(this, std::move(acceptor), listener, std::move(tls));
  {
    MutexLock lock(mu_);
    if (shutting_down_) {
      return ErrServerClosed;
    }
    acceptors_.push_back(loop);
  }
  std::future<Status> result = loop->Start();
  Status st = result.get();
  MutexLock lock(mu_);
  std::erase(acceptors_, loop);
  return st;
}

void ServerCore::StopAcceptingAndNotify(std::function<void()> Conn::*hook) {
  std::vector<std::function<void()>> hooks;
  {
    MutexLock lock(mu_);
    shutting_down_ = true;
    for (const auto& a : acceptors_) {
      a->Stop();
    }
    for (auto& [id, c] : conns_) {
      hooks.push_back(c.*hook);
    }
  }
  for (auto& h : hooks) {
    h();
  }
}

Status ServerCore::Shutdown(const Context& ctx) {
  StopAcceptingAndNotify(&Conn::on_shutdown);
  MutexLock lock(mu_);
  while (!conns_.empty() || active_handlers_.load(std::memory_order_acquire) > 0) {
    if (std::optional<Error> err = ctx.Err(); err) {
      return *err;
    }
    // Contexts do not signal, so look at the deadline now and then.
    cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }
  return OkStatus();
}

void ServerCore::Close() { StopAcceptingAndNotify(&Conn::on_close); }

void ServerCore::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
  }
  Close();
  {
    // Closed connections finish within a few loop turns; handlers stuck in user code are
    // waited for below by the pool's join.
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!conns_.empty() && cv_.WaitUntil(mu_, deadline)) {
    }
  }
  workers_->Join();
  sweeping_.store(false);
  asio::post(sweep_timer_.get_executor(), [this] { sweep_timer_.cancel(); });
  work_.reset();
  {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running_io_threads_ != 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    if (running_io_threads_ != 0) {
      io_.stop();
    }
  }
  for (auto& t : io_threads_) {
    t.join();
  }
  // A loop stopped early leaves finished exchanges behind, and a callback may hold its own
  // exchange: break those cycles.
  std::vector<std::shared_ptr<Exchange>> left;
  {
    MutexLock lock(finished_mu_);
    left.swap(finished_);
  }
  for (std::shared_ptr<Exchange>& ex : left) {
    ex->done = nullptr;
  }
}

Server::Stats ServerCore::stats() const {
  return Server::Stats{serving_->load(), active_handlers_.load(std::memory_order_relaxed)};
}

}  // namespace internal

Server::Server(ServerOptions options)
    : core_(std::make_unique<internal::ServerCore>(std::move(options))) {}

Server::~Server() = default;

Status Server::Serve(Listener& listener) { return core_->Serve(listener, nullptr); }

Status Server::ServeTLS(Listener& listener, std::string_view cert_file, std::string_view key_file) {
  auto tls = internal::MakeTlsContext(cert_file, key_file, core_->options().http2);
  if (!tls.ok()) {
    return tls.error();
  }
  return core_->Serve(listener, std::move(*tls));
}

Status Server::ReloadTLS(std::string_view cert_file, std::string_view key_file) {
  auto tls = internal::MakeTlsContext(cert_file, key_file, core_->options().http2);
  if (!tls.ok()) {
    return tls.error();
  }
  return core_->ReplaceTls(std::move(*tls));
}

Status Server::Shutdown(const Context& ctx) { return core_->Shutdown(ctx); }

void Server::Close() { core_->Close(); }

Server::Stats Server::stats() const { return core_->stats(); }

}  // namespace corvanlink::http
