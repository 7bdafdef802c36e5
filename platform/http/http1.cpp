// HTTP/1.x connections, over plain TCP or TLS: one request at a time, the body handed to the
// handler as it asks for it, the answer written when the handler returns.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <iterator>

#include "platform/http/body_pipe.h"
#include "platform/http/request_target.h"
#include "platform/http/response_format.h"
#include "platform/http/server_core.h"

namespace corvanlink::http::internal {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kBodyChunk = size_t{16} * 1024;
constexpr size_t kFirstRead = 4096;
// How long a closing connection waits for the client to take the last answer and hang up.
constexpr auto kLinger = std::chrono::milliseconds(500);
// How long after it was ready a connection still without its first request may send it once a
// graceful shutdown has begun: a client that connected just before is answered, not cut off.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);

template <class Stream>
class Http1Conn : public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(ServerCore* core, Stream stream, std::string remote, bool tls)
      : core_(core),
        opts_(core->options()),
        stream_(std::move(stream)),
        ex_(Lowest(stream_).get_executor()),
        remote_(std::move(remote)),
        tls_(tls),
        event_(ex_),
        buf_(static_cast<size_t>(std::max<int64_t>(opts_.max_header_bytes, 4096)) +
             size_t{64} * 1024) {}

  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    std::tie(reg_, slot_) = RegisterConnection(*core_, self, ex_, &Http1Conn::OnShutdown,
                                               &Http1Conn::Abort, &Http1Conn::OnDeadline);
    if (reg_ != 0) {
      co_await Serve();
    }
    closed_ = true;
    if (pipe_) {
      pipe_->Abort(ErrBodyAborted);
    }
    if (ctx_) {
      ctx_->Cancel();
    }
    boost::system::error_code ignored;
    Lowest(stream_).close(ignored);
    if (reg_ != 0) {
      core_->Unregister(reg_);
    }
  }

 private:
  enum class Phase { kIdle, kBusy };

  void OnShutdown() {
    shutting_down_ = true;
    if (phase_ != Phase::kIdle) {
      return;  // the request in progress is answered, then the connection closes
    }
    const TimePoint grace_end = ready_ + kNewConnectionGrace;
    if (served_any_ || SteadyClock::now() >= grace_end) {
      Abort();
    } else if (grace_end < deadline_) {
      SetDeadline(grace_end);
    }
  }

  // Ends whatever the connection waits for; Serve then returns.
  void Abort() {
    aborted_ = true;
    CutOff();
    if (pipe_) {
      pipe_->Abort(ErrBodyAborted);
    }
    if (ctx_) {
      ctx_->Cancel();
    }
    event_.Notify();
  }

  void SetDeadline(TimePoint tp) {
    deadline_ = tp;
    slot_->Set(tp);
  }

  // The sweeper saw the deadline pass: whatever the connection waits for is cut off.
  void OnDeadline() {
    slot_->Rearmed();
    if (closed_ || SteadyClock::now() < deadline_) {
      return;
    }
    timed_out_ = true;
    SetDeadline(kNever);
    CutOff();
  }

  // Ends the socket's traffic both ways. Cancelling alone misses an operation that is between two
  // of its steps (a write whose last piece completed and whose next is not yet queued), which
  // would then wait on a client that never reads; a shut socket fails every step that follows.
  void CutOff() {
    boost::system::error_code ignored;
    Lowest(stream_).cancel(ignored);
    Lowest(stream_).shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> Serve() {
    bool first = true;
    // The first request's time limits count from when the connection was ready for it, as a
    // client that trickles its first bytes must not get the whole limit again; a later request's
    // count from its first byte, the wait before it being the idle time.
    ready_ = SteadyClock::now();
    for (;;) {
      if (buf_.size() == 0) {
        // Wait for the first byte of the next request: an idle connection.
        phase_ = Phase::kIdle;
        if (shutting_down_ || aborted_) {
          co_return;
        }
        Duration wait = first ? opts_.read_header_timeout : opts_.idle_timeout;
        if (wait.count() <= 0) {
          wait = opts_.read_timeout;
        }
        SetDeadline(DeadlineAfter(SteadyClock::now(), wait));
        if (buf_.capacity() > 4 * kFirstRead) {
          buf_.shrink_to_fit();
        }
        auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kFirstRead), kTuple);
        if (ec || aborted_) {
          co_return;
        }
        buf_.commit(n);
      }
      phase_ = Phase::kBusy;
      const TimePoint start = first ? ready_ : SteadyClock::now();
      first = false;
      served_any_ = true;
      if (!co_await ServeOne(start)) {
        co_return;
      }
    }
  }

  // Sends an answer the transport makes itself, then closes.
  asio::awaitable<void> Refuse(int status) {
    std::string answer = FormatHttp1Error(status);
    SetDeadline(DeadlineAfter(SteadyClock::now(), opts_.write_timeout));
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(answer), kTuple);
    if (!ec) {
      co_await Linger();
    }
  }

  // A parsed request head, ready for a handler.
  struct Admitted {
    std::shared_ptr<Exchange> exchange;
    bool expect_continue = false;
    bool head_request = false;
    bool body_broken = false;  // what of the body came with the head is malformed
  };

  // Makes the exchange a handler gets of the parsed head, with its body (a pipe fed as the
  // handler reads). Returns 0, or the status to refuse the request with. A plain function, so
  // that the head's strings stay out of the coroutine frame kept per request.
  int Admit(Admitted& out) {
    auto& msg = parser_->get();
    unsigned version = msg.version();
    if (version != 10 && version != 11) {
      return 505;
    }
    RequestHead head;
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    head.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    head.proto_major = 1;
    head.proto_minor = version == 10 ? 0 : 1;
    head.remote_addr = remote_;
    head.tls = tls_;
    head.headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) {
      head.headers.Add(field.name_string(), field.value());
    }
    size_t hosts = head.headers.Count("Host");
    if (hosts > 1 || (hosts == 0 && version == 11)) {
      return 400;
    }
    head.host = std::string(head.headers.Get("Host"));
    Result<RequestTarget> target = ParseRequestTarget(head.target);
    if (!target.ok()) {
      return 400;
    }
    head.path = std::move(target->path);
    head.raw_path = std::move(target->raw_path);
    head.raw_query = std::move(target->raw_query);
    bool has_body = !parser_->is_done();
    if (parser_->chunked()) {
      head.content_length = -1;
    } else if (auto len = parser_->content_length(); len) {
      if (*len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return 400;
      }
      head.content_length = static_cast<int64_t>(*len);
    } else {
      head.content_length = 0;
    }
    if (std::string_view expect = head.headers.Get("Expect"); !expect.empty()) {
      // HTTP/1.0 has no interim answers: its request goes on without one.
      if (head.headers.HasToken("Expect", "100-continue")) {
        out.expect_continue = has_body && version == 11;
      } else {
        return 417;
      }
    }
    out.head_request = head.method == "HEAD";

    ctx_ = Context();
    std::unique_ptr<Body> body;
    if (has_body) {
      std::weak_ptr<Http1Conn> weak = this->shared_from_this();
      auto ex = ex_;
      pipe_ = std::make_shared<BodyPipe>(BodyPipe::Hooks{.on_demand =
                                                             [weak, ex] {
                                                               asio::post(ex, [weak] {
                                                                 if (auto s = weak.lock()) {
                                                                   s->body_demand_ = true;
                                                                   s->event_.Notify();
                                                                 }
                                                               });
                                                             },
                                                         .on_consumed = nullptr});
      body = std::make_unique<PipeBody>(pipe_);
    }
    out.body_broken = has_body && buf_.size() > 0 && !PushBufferedBody();
    out.exchange = std::make_shared<Exchange>(std::move(head), std::move(body), *ctx_);
    return 0;
  }

  // Serves one request; false when the connection is to be closed.
  asio::awaitable<bool> ServeOne(TimePoint start) {
    request_start_ = start;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::clamp<int64_t>(opts_.max_header_bytes, 1, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(boost::none);
    TimePoint header_deadline = std::min(DeadlineAfter(start, opts_.read_header_timeout),
                                         DeadlineAfter(start, opts_.read_timeout));
    SetDeadline(header_deadline);
    // Most requests arrive whole: parse what is buffered before waiting for more.
    boost::system::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec == bhttp::error::need_more) {
      ec = {};
    }
    if (!ec && !parser_->is_header_done()) {
      auto [read_ec, n] = co_await bhttp::async_read_header(stream_, buf_, *parser_, kTuple);
      ec = read_ec;
    }
    if (ec) {
      // Only a malformed or oversized header gets an answer; a client that went away, a
      // time-out or a broken transport end the connection quietly.
      bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
      if (!malformed || timed_out_ || aborted_ || ec == bhttp::error::end_of_stream ||
          ec == bhttp::error::partial_message) {
        co_return false;
      }
      bool too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      int status = too_large ? 431 : ec == bhttp::error::bad_version ? 505 : 400;
      co_await Refuse(status);
      co_return false;
    }
    TimePoint header_done = SteadyClock::now();
    Admitted admitted;
    if (int refusal = Admit(admitted); refusal != 0) {
      co_await Refuse(refusal);
      co_return false;
    }
    const bool expect_continue = admitted.expect_continue;
    const bool head_request = admitted.head_request;
    bool body_broken = admitted.body_broken;
    std::shared_ptr<Exchange> exchange = std::move(admitted.exchange);
    handler_done_ = false;
    body_demand_ = false;
    SetDeadline(kNever);
    {
      std::weak_ptr<Http1Conn> weak = this->shared_from_this();
      auto ex = ex_;
      // Called on an I/O thread: with one I/O thread this runs at once, with several it goes to
      // the connection's strand.
      core_->RunHandler(exchange, [weak, ex] {
        asio::dispatch(ex, [weak] {
          if (auto s = weak.lock()) {
            s->handler_done_ = true;
            s->event_.Notify();
          }
        });
      });
    }
    bool sent_continue = false;
    while (!handler_done_) {
      if (aborted_) {
        // The handler finishes on its own; its answer has nowhere to go.
        co_return false;
      }
      if (body_demand_ && pipe_ && !pipe_->Ended() && !body_broken) {
        body_demand_ = false;
        if (expect_continue && !sent_continue) {
          sent_continue = true;
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          SetDeadline(DeadlineAfter(header_done, opts_.write_timeout));
          auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
          SetDeadline(kNever);
          if (wec) {
            body_broken = true;
            pipe_->Abort(ErrBodyAborted);
            continue;
          }
        }
        if (!co_await ReadBodyChunk(/*keep=*/true)) {
          body_broken = true;
        }
        continue;
      }
      co_await event_.Wait();
    }
    ctx_->Cancel();
    ctx_.reset();
    std::shared_ptr<BodyPipe> pipe = std::move(pipe_);
    if (pipe) {
      pipe->Abort(ErrBodyAborted);
    }

    if (exchange->panic) {
      core_->Diag("http: panic serving " + remote_ + ": " + *exchange->panic);
      co_return false;
    }
    if (body_broken || timed_out_ || aborted_) {
      co_return false;
    }
    const BufferedResponse& resp = exchange->response;
    bool keep_alive = parser_->keep_alive() && !resp.close_requested() && !shutting_down_;
    bool drain = false;
    if (!parser_->is_done()) {
      auto remaining = parser_->content_length();
      if (remaining && *remaining > kMaxDrainBytes) {
        keep_alive = false;
      } else {
        drain = keep_alive;
      }
    }
    int status = WireStatus(resp.status());
    bool body_allowed = StatusAllowsBody(status);
    int64_t content_length = body_allowed ? static_cast<int64_t>(resp.body().size()) : -1;
    std::string head_text = FormatHttp1Head(resp, status, parser_->get().version() == 10 ? 0 : 1,
                                            keep_alive, content_length);
    std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(head_text),
        body_allowed && !head_request ? asio::buffer(resp.body()) : asio::const_buffer()};
    SetDeadline(DeadlineAfter(header_done, opts_.write_timeout));
    boost::system::error_code wec = co_await WriteAll(stream_, buffers);
    SetDeadline(kNever);
    if (wec || aborted_ || timed_out_) {
      co_return false;
    }
    if (!keep_alive) {
      co_await Linger();
      co_return false;
    }
    if (drain) {
      uint64_t dropped = 0;
      while (!parser_->is_done()) {
        if (!co_await ReadBodyChunk(/*keep=*/false, &dropped) || dropped > kMaxDrainBytes) {
          co_return false;
        }
      }
    }
    co_return !shutting_down_;
  }

  // Points the parser's body at the chunk buffer.
  void PrepareBodyBuffer() {
    if (chunk_.size() < kBodyChunk) {
      chunk_.resize(kBodyChunk);
    }
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    body.more = true;
  }

  // Hands the handler what of the body came with the header before it asks: small bodies arrive
  // whole, and the handler then reads them without waiting for this thread. False when the body
  // is malformed.
  bool PushBufferedBody() {
    PrepareBodyBuffer();
    boost::system::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      pipe_->Abort(ErrBodyAborted);
      return false;
    }
    DeliverBody(chunk_.size() - parser_->get().body().size);
    return true;
  }

  // Passes the got bytes the parser put in the chunk buffer on to the handler, and the end of the
  // body once the parser has seen it. False when there is more to come but nothing came.
  bool DeliverBody(size_t got) {
    if (got > 0) {
      pipe_->Push(std::string_view(chunk_.data(), got));
    }
    if (parser_->is_done()) {
      pipe_->Finish();
      return true;
    }
    return got > 0;
  }

  // Reads the next piece of the body: into the pipe (keep) or dropped, counting into *dropped.
  // False when the body can no longer be read.
  asio::awaitable<bool> ReadBodyChunk(bool keep, uint64_t* dropped = nullptr) {
    PrepareBodyBuffer();
    auto& body = parser_->get().body();
    SetDeadline(DeadlineAfter(request_start_, opts_.read_timeout));
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, *parser_, kTuple);
    SetDeadline(kNever);
    if (ec == bhttp::error::need_buffer) {
      ec = {};
    }
    size_t got = chunk_.size() - body.size;
    if (ec) {
      if (keep && pipe_) {
        pipe_->Abort(timed_out_ ? ErrBodyReadTimeout : ErrBodyAborted);
      }
      co_return false;
    }
    if (keep && pipe_ && !DeliverBody(got)) {
      body_demand_ = true;  // framing only; read on
    }
    if (dropped != nullptr) {
      *dropped += got;
    }
    co_return true;
  }

  // Closes gently: TLS close_notify, our side of TCP shut, then a short wait for the client to
  // hang up, so it reads the last answer rather than a reset.
  asio::awaitable<void> Linger() {
    SetDeadline(SteadyClock::now() + kLinger);
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto [sec] = co_await stream_.async_shutdown(kTuple);
      (void)sec;
    }
    Lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    char sink[1024];
    while (!timed_out_ && !aborted_) {
      auto [rec, n] = co_await Lowest(stream_).async_read_some(asio::buffer(sink), kTuple);
      if (rec) {
        break;
      }
    }
  }

  ServerCore* core_;
  const ServerOptions& opts_;
  Stream stream_;
  asio::any_io_executor ex_;
  std::string remote_;
  bool tls_;
  uint64_t reg_ = 0;
  std::shared_ptr<DeadlineSlot> slot_;
  TimePoint deadline_ = kNever;
  Event event_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::vector<char> chunk_;
  std::shared_ptr<BodyPipe> pipe_;
  std::optional<Context> ctx_;
  TimePoint request_start_;
  Phase phase_ = Phase::kIdle;
  bool closed_ = false;
  bool aborted_ = false;
  bool timed_out_ = false;
  bool shutting_down_ = false;
  TimePoint ready_ = SteadyClock::now();  // when Serve began waiting for the first request
  bool served_any_ = false;               // a request has begun on this connection
  bool handler_done_ = false;
  bool body_demand_ = false;
};

template <class Stream>
asio::awaitable<void> ServeWith(ServerCore* core, Stream stream, std::string remote, bool tls) {
  auto conn = std::make_shared<Http1Conn<Stream>>(core, std::move(stream), std::move(remote), tls);
  // The checker counts the coroutine frame's own copy of the parameters as a later use.
  co_await conn->Run();  // NOLINT(bugprone-use-after-move)
}

}  // namespace

asio::awaitable<void> ServeHttp1(ServerCore* core, tcp::socket socket, std::string remote) {
  return ServeWith(core, std::move(socket), std::move(remote), false);
}

asio::awaitable<void> ServeHttp1(ServerCore* core, TlsStream stream, std::string remote) {
  return ServeWith(core, std::move(stream), std::move(remote), true);
}

}  // namespace corvanlink::http::internal
