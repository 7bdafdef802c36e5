// HTTP/2 connections over TLS (or, for the fuzzer, over a plain stream), on nghttp2's server
// session: nghttp2 does the framing, HPACK and flow control; this file moves bytes, runs handlers
// on workers and keeps the time limits.

#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

#include "platform/http/body_pipe.h"
#include "platform/http/request_target.h"
#include "platform/http/response_format.h"
#include "platform/http/server_core.h"
#include "platform/strings.h"

namespace corvanlink::http::internal {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadBufferMin = size_t{2} * 1024;
constexpr size_t kReadBufferMax = size_t{16} * 1024;
constexpr size_t kWriteBatch = size_t{64} * 1024;
// Request body window given back at a time while a handler reads; well under the 64 KiB initial
// window, so a client is never kept waiting for it.
constexpr size_t kCreditBatch = size_t{16} * 1024;
constexpr auto kLinger = std::chrono::milliseconds(500);
// Requests whose handler waits for a free slot, per allowed concurrent stream, before the client
// is told to calm down (streams opened and reset at once still cost a handler each).
constexpr size_t kQueuedPerStream = 4;
// Incoming RST_STREAM frames allowed per connection: a burst, then so many per second. Some
// clients (libcurl among them) reset every stream once its answer is in, so the library's default
// of 33 a second ends busy connections that do nothing wrong. A reset buys a client nothing here:
// handlers already started keep their stream slot until they finish, so resets cannot multiply
// the work a connection causes beyond its stream limit.
constexpr uint64_t kResetBurst = 10000;
constexpr uint64_t kResetsPerSecond = 10000;
// Frames nghttp2 may hold for a client that sends faster than it reads (each refused or reset
// stream queues one): beyond this the client is flooding, and the connection is closed before
// its backlog grows without bound.
constexpr size_t kMaxQueuedFrames = 10000;

template <class Stream>
class Http2Conn : public std::enable_shared_from_this<Http2Conn<Stream>> {
 public:
  Http2Conn(ServerCore* core, Stream stream, std::string remote)
      : core_(core),
        opts_(core->options()),
        stream_(std::move(stream)),
        ex_(Lowest(stream_).get_executor()),
        remote_(std::move(remote)),
        write_event_(ex_),
        max_streams_(std::max<uint32_t>(1, opts_.http2_max_concurrent_streams)) {}

  ~Http2Conn() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  asio::awaitable<void> Run() {
    auto self = this->shared_from_this();
    if (!InitSession()) {
      co_return;
    }
    std::tie(reg_, slot_) = RegisterConnection(*core_, self, ex_, &Http2Conn::GoAway,
                                               &Http2Conn::Close, &Http2Conn::OnDeadline);
    if (reg_ == 0) {
      co_return;
    }
    TimePoint now = SteadyClock::now();
    Duration preface =
        opts_.read_header_timeout.count() > 0 ? opts_.read_header_timeout : opts_.read_timeout;
    preface_deadline_ = DeadlineAfter(now, preface);
    Rearm(preface_deadline_);
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (ReadLoop() && WriteLoop());
    }
    if (!closed_) {
      // Every stream is done and GOAWAY is out: say goodbye to TLS, briefly.
      linger_deadline_ = SteadyClock::now() + kLinger;
      Rearm(linger_deadline_);
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        co_await stream_.async_shutdown(kTuple);
      }
    }
    Close();
    core_->Unregister(reg_);
  }

 private:
  struct H2Stream {
    int32_t id = 0;
    TimePoint begin;
    TimePoint headers_done_at;
    bool headers_done = false;
    bool end_stream = false;  // the client's side is done
    bool too_large = false;
    bool head_request = false;
    bool responded = false;
    bool response_sent = false;
    bool reset_sent = false;
    size_t header_bytes = 0;
    int64_t declared_length = -1;  // the request's Content-Length, -1 when not given
    uint64_t received = 0;         // request body bytes that arrived
    std::string method, path, scheme, authority;
    Headers headers;
    std::shared_ptr<BodyPipe> pipe;
    // Body bytes the handler read that the client has not been given window for yet.
    std::shared_ptr<std::atomic<size_t>> uncredited;
    std::optional<Context> ctx;
    std::shared_ptr<Exchange> exchange;  // until its handler starts
    std::string body;                    // the answer's body while it is sent
    size_t body_offset = 0;
  };

  static Http2Conn* Self(void* user) { return static_cast<Http2Conn*>(user); }

  bool InitSession() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) {
      return false;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &OnInvalidFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &OnFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Request bodies are credited back to the client only as handlers read them, so a slow
    // handler holds the client back instead of buffering its upload.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetsPerSecond);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    uint32_t max_header = static_cast<uint32_t>(
        std::clamp<int64_t>(opts_.max_header_bytes, 1, std::numeric_limits<uint32_t>::max()));
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams_},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2) == 0;
  }

  // ---- I/O loops ----

  asio::awaitable<void> ReadLoop() {
    // Small while the connection is quiet, larger once reads fill it.
    size_t size = kReadBufferMin;
    auto buf = std::make_unique<uint8_t[]>(size);
    while (!closed_ && !finished_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.get(), size), kTuple);
      if (ec || closed_ || finished_) {
        break;
      }
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.get(), n);
      if (rv < 0) {
        core_->Diag("http2: server connection error from " + remote_ + ": " +
                    nghttp2_strerror(static_cast<int>(rv)));
        // nghttp2 queued a GOAWAY if it could: let the writer send it, then close.
        fatal_ = true;
        break;
      }
      AfterSessionCall();
      write_event_.Notify();
      if (nghttp2_session_get_outbound_queue_size(session_) > kMaxQueuedFrames) {
        core_->Diag("http2: too many queued frames for " + remote_ + ", closing");
        break;
      }
      if (n == size && size < kReadBufferMax) {
        size *= 2;
        buf = std::make_unique<uint8_t[]>(size);
      }
    }
    if (!finished_ && !fatal_) {
      Close();
    }
    write_event_.Notify();
  }

  asio::awaitable<void> WriteLoop() {
    while (!closed_) {
      out_.clear();
      while (out_.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          core_->Diag("http2: server connection error from " + remote_ + ": " +
                      nghttp2_strerror(static_cast<int>(n)));
          Close();
          co_return;
        }
        if (n == 0) {
          break;
        }
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      AfterSessionCall();
      if (!out_.empty()) {
        write_started_ = SteadyClock::now();
        Rearm(DeadlineAfter(write_started_, opts_.write_timeout));
        boost::system::error_code ec =
            co_await WriteAll(stream_, std::array<asio::const_buffer, 1>{asio::buffer(out_)});
        write_started_ = kNever;
        if (ec) {
          Close();
          co_return;
        }
        continue;
      }
      if (fatal_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        finished_ = true;
        boost::system::error_code ignored;
        Lowest(stream_).cancel(ignored);
        co_return;
      }
      co_await write_event_.Wait();
    }
  }

  // The sweeper saw the published deadline pass: act on whatever is due, publish the next.
  void OnDeadline() {
    slot_->Rearmed();
    if (closed_) {
      return;
    }
    CheckDeadlines(SteadyClock::now());
    slot_->Set(closed_ ? kNever : NextDeadline());
  }

  // ---- state changes, all on the strand ----

  void Close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    boost::system::error_code ignored;
    Lowest(stream_).close(ignored);
    slot_->Set(kNever);
    write_event_.Notify();
    for (auto& [id, s] : streams_) {
      if (s->pipe) {
        s->pipe->Abort(ErrBodyAborted);
      }
      if (s->ctx) {
        s->ctx->Cancel();
      }
    }
  }

  // Graceful: no new streams; the connection closes once the open ones are done.
  void GoAway() {
    if (closed_ || goaway_sent_) {
      return;
    }
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    write_event_.Notify();
  }

  void Reset(H2Stream& s, uint32_t code) {
    if (s.reset_sent) {
      return;
    }
    s.reset_sent = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  }

  // A new deadline that may come before the published one.
  void Rearm(TimePoint tp) { slot_->Lower(tp); }

  // Work that must not run inside nghttp2's callbacks.
  void AfterSessionCall() {
    for (auto [id, n] : deferred_consume_) {
      nghttp2_session_consume(session_, id, n);
    }
    deferred_consume_.clear();
    StartQueued();
    if (streams_.empty()) {
      if (idle_since_ == kNever) {
        idle_since_ = SteadyClock::now();
        Rearm(DeadlineAfter(idle_since_, IdleTimeout()));
      }
    } else {
      idle_since_ = kNever;
    }
  }

  Duration IdleTimeout() const {
    return opts_.idle_timeout.count() > 0 ? opts_.idle_timeout : opts_.read_timeout;
  }

  TimePoint NextDeadline() const {
    TimePoint t = kNever;
    if (!got_frame_) {
      t = std::min(t, preface_deadline_);
    }
    if (write_started_ != kNever) {
      t = std::min(t, DeadlineAfter(write_started_, opts_.write_timeout));
    }
    if (idle_since_ != kNever) {
      t = std::min(t, DeadlineAfter(idle_since_, IdleTimeout()));
    }
    t = std::min(t, linger_deadline_);
    for (const auto& [id, s] : streams_) {
      if (!s->reset_sent) {
        t = std::min(t, StreamDeadline(*s));
      }
    }
    return t;
  }

  TimePoint StreamDeadline(const H2Stream& s) const {
    if (!s.headers_done) {
      return std::min(DeadlineAfter(s.begin, opts_.read_header_timeout),
                      DeadlineAfter(s.begin, opts_.read_timeout));
    }
    TimePoint t = kNever;
    if (!s.end_stream) {
      t = std::min(t, DeadlineAfter(s.begin, opts_.read_timeout));
    }
    if (!s.response_sent) {
      t = std::min(t, DeadlineAfter(s.headers_done_at, opts_.write_timeout));
    }
    return t;
  }

  void CheckDeadlines(TimePoint now) {
    if (!got_frame_ && now >= preface_deadline_) {
      Close();
      return;
    }
    if (write_started_ != kNever && now >= DeadlineAfter(write_started_, opts_.write_timeout)) {
      Close();
      return;
    }
    if (now >= linger_deadline_) {
      boost::system::error_code ignored;
      Lowest(stream_).cancel(ignored);
    }
    if (idle_since_ != kNever && now >= DeadlineAfter(idle_since_, IdleTimeout())) {
      idle_since_ = kNever;
      GoAway();
    }
    for (auto& [id, s] : streams_) {
      if (s->reset_sent || now < StreamDeadline(*s)) {
        continue;
      }
      if (s->headers_done && !s->end_stream && s->pipe) {
        s->pipe->Abort(ErrBodyReadTimeout);
      }
      Reset(*s, NGHTTP2_INTERNAL_ERROR);
    }
    write_event_.Notify();
  }

  // ---- requests and answers ----

  void OnRequest(H2Stream& s) {
    if (s.too_large) {
      SubmitSimple(s, 431);
      return;
    }
    Result<RequestTarget> target = ParseRequestTarget(s.path);
    if (!target.ok()) {
      SubmitSimple(s, 400);
      return;
    }
    RequestHead head;
    head.method = std::move(s.method);
    head.target = s.path;
    head.path = std::move(target->path);
    head.raw_path = std::move(target->raw_path);
    head.raw_query = std::move(target->raw_query);
    head.host = !s.authority.empty() ? s.authority : std::string(s.headers.Get("host"));
    head.proto = "HTTP/2.0";
    head.proto_major = 2;
    head.proto_minor = 0;
    head.remote_addr = remote_;
    head.tls = true;
    if (s.end_stream) {
      head.content_length = 0;
    } else if (std::string_view cl = s.headers.Get("content-length"); !cl.empty()) {
      int64_t v = -1;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      head.content_length = ec == std::errc() && end == cl.data() + cl.size() ? v : -1;
      s.declared_length = head.content_length;
    } else {
      head.content_length = -1;
    }
    s.declared_length = head.content_length;
    head.headers = std::move(s.headers);
    s.head_request = head.method == "HEAD";
    s.ctx = Context();
    std::unique_ptr<Body> body;
    if (!s.end_stream) {
      std::weak_ptr<Http2Conn> weak = this->shared_from_this();
      auto ex = ex_;
      int32_t id = s.id;
      s.uncredited = std::make_shared<std::atomic<size_t>>(0);
      // Window is given back in pieces of kCreditBatch, and the rest when the handler ends: a
      // small body costs no trip from the handler's thread to this one.
      auto consumed = [weak, ex, id, uncredited = s.uncredited](size_t n) {
        if (uncredited->fetch_add(n) + n < kCreditBatch) {
          return;
        }
        size_t credit = uncredited->exchange(0);
        if (credit == 0) {
          return;
        }
        asio::post(ex, [weak, id, credit] {
          if (auto c = weak.lock(); c && !c->closed_) {
            nghttp2_session_consume(c->session_, id, credit);
            c->write_event_.Notify();
          }
        });
      };
      s.pipe = std::make_shared<BodyPipe>(
          BodyPipe::Hooks{.on_demand = nullptr, .on_consumed = std::move(consumed)});
      body = std::make_unique<PipeBody>(s.pipe);
    }
    s.exchange = std::make_shared<Exchange>(std::move(head), std::move(body), *s.ctx);
    queued_.push_back(s.id);
    if (queued_.size() > kQueuedPerStream * max_streams_) {
      core_->Diag("http2: too many queued requests from " + remote_ + ", sending GOAWAY");
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  void StartQueued() {
    while (running_ < max_streams_ && !queued_.empty()) {
      int32_t id = queued_.front();
      queued_.pop_front();
      auto it = streams_.find(id);
      if (it == streams_.end() || it->second->reset_sent || !it->second->exchange) {
        continue;
      }
      std::shared_ptr<Exchange> ex = std::move(it->second->exchange);
      ++running_;
      std::weak_ptr<Http2Conn> weak = this->shared_from_this();
      auto executor = ex_;
      core_->RunHandler(ex, [weak, executor, id, ex, uncredited = it->second->uncredited] {
        asio::dispatch(executor, [weak, id, ex, uncredited] {
          if (auto c = weak.lock()) {
            c->OnHandlerDone(id, *ex, uncredited.get());
          }
        });
      });
    }
  }

  void OnHandlerDone(int32_t id, Exchange& ex, std::atomic<size_t>* uncredited) {
    --running_;
    if (closed_) {
      return;
    }
    if (uncredited != nullptr) {
      if (size_t credit = uncredited->exchange(0); credit > 0) {
        deferred_consume_.emplace_back(id, credit);
      }
    }
    auto it = streams_.find(id);
    if (ex.panic) {
      core_->Diag("http: panic serving " + remote_ + ": " + *ex.panic);
      if (it != streams_.end()) {
        Reset(*it->second, NGHTTP2_INTERNAL_ERROR);
      }
      GoAway();
    } else if (it != streams_.end() && !it->second->reset_sent) {
      SubmitResponse(*it->second, ex.response);
    }
    AfterSessionCall();
    write_event_.Notify();
  }

  // Whether the rest of a body the answer did not need is small enough to take in and drop. Some
  // clients (libcurl among them) report a stream reset after a complete answer as a failure in
  // place of the answer, so a short body is received to its end instead; the read time-out
  // still bounds how long that may take.
  static bool WorthDraining(const H2Stream& s) {
    return s.declared_length >= 0 &&
           static_cast<uint64_t>(s.declared_length) <= s.received + kMaxDrainBytes;
  }

  static void AddHeader(std::vector<nghttp2_nv>& nva, const std::string& name,
                        const std::string& value) {
    nva.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
                             const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
                             name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    size_t n = std::min(length, s->body.size() - s->body_offset);
    // A body is bytes, not a string: nothing to terminate.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(buf, s->body.data() + s->body_offset, n);
    s->body_offset += n;
    if (s->body_offset == s->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  void SubmitResponse(H2Stream& s, BufferedResponse& resp) {
    int status = WireStatus(resp.status());
    bool body_allowed = StatusAllowsBody(status);
    // Names and values must outlive the submit call only; nghttp2 copies them.
    std::vector<std::string> storage;
    storage.reserve(2 * resp.headers().size() + 6);
    std::vector<nghttp2_nv> nva;
    nva.reserve(resp.headers().size() + 3);
    storage.emplace_back(":status");
    storage.push_back(std::to_string(status));
    AddHeader(nva, storage[0], storage[1]);
    bool has_date = false;
    for (const Headers::Field& f : resp.headers().fields()) {
      if (IsConnectionSpecific(f.name) || !ValidFieldName(f.name) || !ValidFieldValue(f.value)) {
        continue;
      }
      storage.push_back(strings::ToLowerASCII(f.name));
      has_date = has_date || storage.back() == "date";
      const std::string& name = storage.back();
      storage.push_back(f.value);
      AddHeader(nva, name, storage.back());
    }
    if (!has_date) {
      storage.emplace_back("date");
      const std::string& name = storage.back();
      storage.emplace_back(HttpDate());
      AddHeader(nva, name, storage.back());
    }
    if (body_allowed) {
      storage.emplace_back("content-length");
      const std::string& name = storage.back();
      storage.push_back(std::to_string(resp.body().size()));
      AddHeader(nva, name, storage.back());
    }
    s.responded = true;
    if (body_allowed && !s.head_request && !resp.body().empty()) {
      s.body = std::move(resp.mutable_body());
      nghttp2_data_provider prd;
      prd.source.ptr = &s;
      prd.read_callback = &ReadBody;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &prd);
    } else {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    }
  }

  void SubmitSimple(H2Stream& s, int status) {
    BufferedResponse resp;
    resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
    resp.WriteHeader(status);
    resp.Write(std::to_string(status) + " " + ReasonPhrase(status));
    SubmitResponse(s, resp);
  }

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- nghttp2 callbacks ----

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Conn* c = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    auto s = std::make_unique<H2Stream>();
    s->id = frame->hd.stream_id;
    s->begin = SteadyClock::now();
    c->Rearm(c->StreamDeadline(*s));
    c->streams_.emplace(s->id, std::move(s));
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Http2Conn* c = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // trailers are not passed on
    }
    H2Stream* s = c->Find(frame->hd.stream_id);
    if (s == nullptr) {
      return 0;
    }
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts; past the limit nothing more is kept.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > static_cast<uint64_t>(c->opts_.max_header_bytes)) {
      s->too_large = true;
      s->headers.clear();
      return 0;
    }
    if (s->too_large) {
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->method = v;
    } else if (n == ":path") {
      s->path = v;
    } else if (n == ":scheme") {
      s->scheme = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (!n.empty() && n.front() != ':') {
      s->headers.Add(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Conn* c = Self(user);
    c->got_frame_ = true;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    H2Stream* s = frame->hd.stream_id != 0 ? c->Find(frame->hd.stream_id) : nullptr;
    if (s == nullptr) {
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->headers_done = true;
      s->headers_done_at = SteadyClock::now();
      s->end_stream = end;
      c->OnRequest(*s);
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end) {
      s->end_stream = true;
      if (s->pipe) {
        s->pipe->Finish();
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user) {
    Http2Conn* c = Self(user);
    H2Stream* s = c->Find(stream_id);
    if (s != nullptr) {
      s->received += len;
    }
    if (s != nullptr && s->pipe && !s->responded) {
      s->pipe->Push(std::string_view(reinterpret_cast<const char*>(data), len));
    } else {
      c->deferred_consume_.emplace_back(stream_id, len);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    Http2Conn* c = Self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) {
      return 0;
    }
    H2Stream& s = *it->second;
    if (s.pipe) {
      if (size_t unread = s.pipe->Abort(ErrBodyAborted); unread > 0) {
        c->deferred_consume_.emplace_back(stream_id, unread);
      }
    }
    if (s.ctx) {
      s.ctx->Cancel();
    }
    c->streams_.erase(it);
    return 0;
  }

  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame*, int lib_error_code,
                            void* user) {
    Http2Conn* c = Self(user);
    c->core_->Diag("http2: invalid frame from " + c->remote_ + ": " +
                   nghttp2_strerror(lib_error_code));
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Conn* c = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      c->core_->Diag("http2: sending GOAWAY to " + c->remote_ + ": " +
                     nghttp2_http2_strerror(frame->goaway.error_code));
      return 0;
    }
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!end || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) {
      return 0;
    }
    H2Stream* s = c->Find(frame->hd.stream_id);
    if (s == nullptr) {
      return 0;
    }
    s->response_sent = true;
    if (!s->end_stream && s->pipe) {
      // What the handler left unread is dropped: credit it back so the client can finish.
      if (size_t unread = s->pipe->Abort(ErrBodyAborted); unread > 0) {
        c->deferred_consume_.emplace_back(s->id, unread);
        c->write_event_.Notify();
      }
    }
    if (!s->end_stream && !s->reset_sent && !WorthDraining(*s)) {
      // Answered before the client finished a long or unbounded body: tell it to stop sending.
      s->reset_sent = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  ServerCore* core_;
  const ServerOptions& opts_;
  Stream stream_;
  asio::any_io_executor ex_;
  std::string remote_;
  std::shared_ptr<DeadlineSlot> slot_;
  Event write_event_;
  const uint32_t max_streams_;
  nghttp2_session* session_ = nullptr;
  uint64_t reg_ = 0;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::deque<int32_t> queued_;
  uint32_t running_ = 0;
  std::vector<std::pair<int32_t, size_t>> deferred_consume_;
  std::string out_;
  TimePoint preface_deadline_ = kNever;
  TimePoint write_started_ = kNever;
  TimePoint idle_since_ = kNever;
  TimePoint linger_deadline_ = kNever;
  bool got_frame_ = false;
  bool closed_ = false;
  bool finished_ = false;
  bool fatal_ = false;
  bool goaway_sent_ = false;
};

}  // namespace

asio::awaitable<void> ServeHttp2(ServerCore* core, TlsStream stream, std::string remote) {
  auto conn = std::make_shared<Http2Conn<TlsStream>>(core, std::move(stream), std::move(remote));
  co_await conn->Run();
}

asio::awaitable<void> ServeHttp2(ServerCore* core, tcp::socket socket, std::string remote) {
  auto conn = std::make_shared<Http2Conn<tcp::socket>>(core, std::move(socket), std::move(remote));
  co_await conn->Run();
}

}  // namespace corvanlink::http::internal
