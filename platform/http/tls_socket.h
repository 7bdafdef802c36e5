#pragma once

// A server-side TLS stream over a TCP socket that drives OpenSSL itself. OpenSSL decrypts
// straight from the connection's read buffer, and the records it makes go to the socket with one
// send as soon as a call returns; only when the socket cannot take them all does a write wait on
// the event loop. It is an Asio stream (async_read_some, async_write_some), so Beast and
// asio::async_write run over it, with the same error codes as Asio's own TLS stream.

#include <openssl/ssl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace corvanlink::http::internal {

namespace tls_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a connection's TLS holds. Lives on the heap so that the stream can move while OpenSSL
// keeps pointing at it.
struct State {
  State(tcp::socket s, SSL_CTX* ctx);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Where the next read from the socket goes; never empty while OpenSSL wants more.
  asio::mutable_buffer InputSpace();
  // The socket delivered n bytes (0 with ec at its end).
  void Commit(size_t n) {
    for (size_t i = 0; i < n && first_len < first.size(); ++i) {
      first[first_len++] = in[in_end + i];
    }
    in_end += n;
    in_filled = in_end == in_size;
  }
  // Hands what OpenSSL made to the socket without waiting: true when all of it went.
  bool TrySend();
  // Moves the unsent output to the buffer an asynchronous write takes.
  asio::const_buffer StartFlush();
  void FlushDone(const error_code& ec, size_t n);
  // The code an operation ends with when the socket reports ec while reading.
  error_code ReadError(const error_code& ec) const;

  tcp::socket socket;
  SSL* ssl = nullptr;
  std::unique_ptr<uint8_t[]> in;
  size_t in_size = 0;
  bool in_filled = false;  // the last read from the socket filled the buffer
  size_t in_begin = 0;     // bytes OpenSSL has not taken are [in_begin, in_end)
  size_t in_end = 0;
  // The first bytes the connection brought: a failed handshake may have been plain HTTP.
  std::array<uint8_t, 5> first{};
  size_t first_len = 0;
  // Records OpenSSL made that no write has taken yet, and those an asynchronous write is taking.
  std::vector<uint8_t> pending;
  std::vector<uint8_t> sending;
  uint64_t produced = 0;  // bytes OpenSSL has made so far
  uint64_t written = 0;   // of those, bytes the socket has taken
  bool flushing = false;
  error_code write_error;  // the socket failed a write: every later write fails the same way
  // Wakes an operation waiting for the other one's asynchronous write.
  asio::steady_timer flushed;
  // Coalesces a gather write's small pieces into one record.
  std::vector<uint8_t> scratch;
};

// One OpenSSL call: what it asks for next.
struct Outcome {
  bool want_read = false;
  error_code ec;
  size_t n = 0;
};
Outcome Handshake(State& s);
Outcome Read(State& s, asio::mutable_buffer b);
Outcome Write(State& s, asio::const_buffer b);
Outcome Shutdown(State& s);

// Runs one call until it is done, reading from the socket when OpenSSL wants input and writing
// what OpenSSL made before reading or completing. Call is Outcome(State&).
template <class Call, bool kWithSize>
class IoOp {
 public:
  // mark: output made before the operation that it must also see written.
  IoOp(State* s, Call call, uint64_t mark = 0) : s_(s), call_(std::move(call)), mark_(mark) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, size_t n = 0) {
    switch (step_) {
      case Step::kStart:
        break;
      case Step::kPosted:
        return Complete(self, result_.ec, result_.n);
      case Step::kRead:
        if (ec) {
          return Complete(self, s_->ReadError(ec), 0);
        }
        s_->Commit(n);
        break;
      case Step::kFlush:
        s_->FlushDone(ec, n);
        break;
      case Step::kWait:
        break;
    }
    for (;;) {
      // What this call made goes out before it reads or completes.
      if (s_->written < mark_) {
        if (s_->write_error) {
          return Complete(self, s_->write_error, 0);
        }
        if (s_->flushing) {
          step_ = Step::kWait;
          async_ = true;
          s_->flushed.expires_at(asio::steady_timer::time_point::max());
          return s_->flushed.async_wait(std::move(self));
        }
        if (s_->TrySend()) {
          continue;
        }
        if (s_->write_error) {
          return Complete(self, s_->write_error, 0);
        }
        step_ = Step::kFlush;
        async_ = true;
        return asio::async_write(s_->socket, s_->StartFlush(), std::move(self));
      }
      if (done_) {
        return Complete(self, result_.ec, result_.n);
      }
      if (want_read_) {
        want_read_ = false;
        step_ = Step::kRead;
        async_ = true;
        return s_->socket.async_read_some(s_->InputSpace(), std::move(self));
      }
      const uint64_t before = s_->produced;
      Outcome o = call_(*s_);
      if (s_->produced != before) {
        mark_ = s_->produced;
      }
      // Either way, what the call made is written first: the peer may wait for it.
      if (o.want_read) {
        want_read_ = true;
      } else {
        done_ = true;
        result_ = std::move(o);
      }
    }
  }

 private:
  enum class Step { kStart, kRead, kFlush, kWait, kPosted };

  template <class Self>
  void Complete(Self& self, const error_code& ec, size_t n) {
    if (!async_) {
      // Done without waiting: the caller hears of it from the event loop, never from inside
      // the call that started the operation.
      async_ = true;
      step_ = Step::kPosted;
      result_.ec = ec;
      result_.n = n;
      return asio::post(s_->socket.get_executor(), std::move(self));
    }
    if constexpr (kWithSize) {
      self.complete(ec, n);
    } else {
      self.complete(ec);
    }
  }

  State* s_;
  Call call_;
  Step step_ = Step::kStart;
  uint64_t mark_ = 0;  // the output this operation made ends here
  bool done_ = false;
  bool want_read_ = false;
  bool async_ = false;  // an asynchronous step has run: completing now is not from the start
  Outcome result_;
};

template <bool kWithSize, class Call, class Token>
auto AsyncIo(State* s, Call call, Token&& token, uint64_t mark = 0) {
  using Signature = std::conditional_t<kWithSize, void(error_code, size_t), void(error_code)>;
  return asio::async_compose<Token, Signature>(IoOp<Call, kWithSize>(s, std::move(call), mark),
                                               token, s->socket);
}

// Makes records of b and hands them to the socket if it takes them at once; see
// TlsSocket::WriteNow.
size_t WriteNow(State& s, asio::const_buffer b, error_code& ec);

// The first non-empty buffer of a sequence, or an empty one.
template <class Buffers>
asio::mutable_buffer FirstBuffer(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() > 0) {
      return b;
    }
  }
  return {};
}

// What one write takes from a sequence: its first buffer, or when that is smaller than a
// record, as much of the sequence as fills one, copied together.
template <class Buffers>
asio::const_buffer WriteChunk(State& s, const Buffers& buffers) {
  constexpr size_t kRecord = size_t{16} * 1024;
  auto begin = asio::buffer_sequence_begin(buffers);
  auto end = asio::buffer_sequence_end(buffers);
  asio::const_buffer first;
  size_t total = 0;
  size_t count = 0;
  for (auto it = begin; it != end && total < kRecord; ++it) {
    asio::const_buffer b(*it);
    if (b.size() == 0) {
      continue;
    }
    if (count++ == 0) {
      first = b;
    }
    total += b.size();
  }
  if (count <= 1 || first.size() >= kRecord) {
    return first;
  }
  s.scratch.resize(std::min(total, kRecord));
  size_t copied = asio::buffer_copy(asio::buffer(s.scratch), buffers);
  return asio::buffer(s.scratch.data(), copied);
}

}  // namespace tls_detail

class TlsSocket {
 public:
  using executor_type = tls_detail::tcp::socket::executor_type;
  using next_layer_type = tls_detail::tcp::socket;

  // The connection answers as the server with the context's certificate and protocols.
  TlsSocket(tls_detail::tcp::socket socket, boost::asio::ssl::context& ctx);
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) noexcept = default;
  ~TlsSocket() = default;

  executor_type get_executor() { return s_->socket.get_executor(); }
  next_layer_type& next_layer() { return s_->socket; }
  SSL* native_handle() { return s_->ssl; }
  // The first (up to five) bytes received on the connection.
  std::string_view first_bytes() const {
    return {reinterpret_cast<const char*>(s_->first.data()), s_->first_len};
  }

  // Completes with error_code.
  template <class Token>
  auto async_handshake(Token&& token) {
    return tls_detail::AsyncIo<false>(
        s_.get(), [](tls_detail::State& s) { return tls_detail::Handshake(s); },
        std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's. Completes with error_code.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return tls_detail::AsyncIo<false>(
        s_.get(), [](tls_detail::State& s) { return tls_detail::Shutdown(s); },
        std::forward<Token>(token));
  }

  // Completes with (error_code, bytes read); eof once the peer closed the TLS session cleanly.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = tls_detail::FirstBuffer(buffers);
    return tls_detail::AsyncIo<true>(
        s_.get(), [b](tls_detail::State& s) { return tls_detail::Read(s, b); },
        std::forward<Token>(token));
  }

  // Completes with (error_code, bytes written) once the records made of them are on the socket.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer b = tls_detail::WriteChunk(*s_, buffers);
    return tls_detail::AsyncIo<true>(
        s_.get(), [b](tls_detail::State& s) { return tls_detail::Write(s, b); },
        std::forward<Token>(token));
  }

  // Takes what one async_write_some would from the sequence, without waiting: most answers
  // are written with no trip through the event loop. Returns the bytes taken (0 when the write
  // has to wait for the peer); records the socket did not take stay queued until the next
  // write or async_flush.
  template <class Buffers>
  size_t WriteNow(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_detail::WriteNow(*s_, tls_detail::WriteChunk(*s_, buffers), ec);
  }
  // Records made but not yet on the socket.
  bool has_unsent_output() const { return s_->written < s_->produced; }
  // Completes with error_code once every record made so far is on the socket.
  template <class Token>
  auto async_flush(Token&& token) {
    return tls_detail::AsyncIo<false>(
        s_.get(), [](tls_detail::State&) { return tls_detail::Outcome{}; },
        std::forward<Token>(token), s_->produced);
  }

 private:
  std::unique_ptr<tls_detail::State> s_;
};

}  // namespace corvanlink::http::internal
