#include "platform/http/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace corvanlink::http::internal {
namespace tls_detail {
namespace {

// The read buffer starts small, which is all most connections ever need, and grows once to
// hold the largest TLS record (16 KiB of data, 256 bytes of expansion and the header).
constexpr size_t kInputStart = size_t{4} * 1024;
constexpr size_t kInputMax = size_t{17} * 1024;
// One write hands OpenSSL at most this much; the records it makes wait in memory until sent.
constexpr size_t kMaxWriteChunk = size_t{64} * 1024;
// A buffer this large is given back once empty, so an idle connection stays small.
constexpr size_t kKeepBuffer = size_t{32} * 1024;

State* StateOf(BIO* bio) { return static_cast<State*>(BIO_get_data(bio)); }

int BioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  State* s = StateOf(bio);
  size_t avail = s->in_end - s->in_begin;
  if (avail == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  size_t n = std::min(avail, static_cast<size_t>(std::max(len, 0)));
  std::memcpy(out, s->in.get() + s->in_begin, n);
  s->in_begin += n;
  if (s->in_begin == s->in_end) {
    s->in_begin = s->in_end = 0;
  }
  return static_cast<int>(n);
}

// Records are kept and sent when the OpenSSL call returns: one send for all it made.
int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  State* s = StateOf(bio);
  if (len <= 0) {
    return 0;
  }
  s->pending.insert(s->pending.end(), data, data + len);
  s->produced += static_cast<uint64_t>(len);
  return len;
}

long BioCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* Method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvanlink tls");
    if (m == nullptr || BIO_meth_set_read(m, BioRead) != 1 ||
        BIO_meth_set_write(m, BioWrite) != 1 || BIO_meth_set_ctrl(m, BioCtrl) != 1 ||
        BIO_meth_set_create(m, BioCreate) != 1) {
      throw std::bad_alloc();
    }
    return m;
  }();
  return method;
}

// Asio's mapping of OpenSSL's answers, so that callers see the codes and texts they know.
Outcome Perform(State& s, int result) {
  Outcome o;
  if (result > 0) {
    o.n = static_cast<size_t>(result);
    return o;
  }
  int ssl_error = SSL_get_error(s.ssl, result);
  auto sys_error = static_cast<int>(ERR_get_error());
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      o.want_read = true;
      break;
    case SSL_ERROR_ZERO_RETURN:
      o.ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SSL:
      o.ec = error_code(sys_error, boost::asio::error::get_ssl_category());
      break;
    case SSL_ERROR_SYSCALL:
      o.ec = sys_error != 0 ? error_code(sys_error, boost::asio::error::get_ssl_category())
                            : error_code(boost::asio::ssl::error::unspecified_system_error);
      break;
    case SSL_ERROR_NONE:
      break;
    default:
      o.ec = boost::asio::ssl::error::unexpected_result;
      break;
  }
  return o;
}

int ClampedLength(size_t n) { return static_cast<int>(std::min(n, kMaxWriteChunk)); }

// SSL_get_error needs an empty error queue before each call. Emptying an empty queue still
// frees every one of its slots, which costs more than a small record, so look first.
void ClearErrors() {
  if (ERR_peek_error() != 0) {
    ERR_clear_error();
  }
}

}  // namespace

State::State(tcp::socket s, SSL_CTX* ctx)
    : socket(std::move(s)),
      ssl(SSL_new(ctx)),
      in(std::make_unique<uint8_t[]>(kInputStart)),
      in_size(kInputStart),
      flushed(socket.get_executor()) {
  BIO* bio = ssl != nullptr ? BIO_new(Method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
}

State::~State() { SSL_free(ssl); }

asio::mutable_buffer State::InputSpace() {
  if (in_begin > 0) {
    std::memmove(in.get(), in.get() + in_begin, in_end - in_begin);
    in_end -= in_begin;
    in_begin = 0;
  }
  if (in_filled && in_size < kInputMax) {
    // The last read filled the buffer: the peer sends more than it holds at once.
    auto bigger = std::make_unique<uint8_t[]>(kInputMax);
    std::memcpy(bigger.get(), in.get(), in_end);
    in = std::move(bigger);
    in_size = kInputMax;
  }
  return asio::buffer(in.get() + in_end, in_size - in_end);
}

bool State::TrySend() {
  if (write_error) {
    return false;
  }
  ssize_t r =
      ::send(socket.native_handle(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      write_error = error_code(errno, boost::system::system_category());
    }
    return false;
  }
  auto n = static_cast<size_t>(r);
  written += n;
  if (n < pending.size()) {
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
    return false;
  }
  pending.clear();
  if (pending.capacity() > kKeepBuffer) {
    pending.shrink_to_fit();
  }
  return true;
}

asio::const_buffer State::StartFlush() {
  flushing = true;
  sending.swap(pending);
  return asio::buffer(sending);
}

void State::FlushDone(const error_code& ec, size_t n) {
  flushing = false;
  written += n;
  if (ec && !write_error) {
    write_error = ec;
  }
  sending.clear();
  if (sending.capacity() > kKeepBuffer) {
    sending.shrink_to_fit();
  }
  flushed.cancel();
}

error_code State::ReadError(const error_code& ec) const {
  if (ec != boost::asio::error::eof) {
    return ec;
  }
  // The transport ended: clean only after the peer's close_notify and with no record cut short.
  if (in_end > in_begin || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return boost::asio::ssl::error::stream_truncated;
  }
  return ec;
}

Outcome Handshake(State& s) {
  ClearErrors();
  return Perform(s, SSL_do_handshake(s.ssl));
}

Outcome Read(State& s, asio::mutable_buffer b) {
  if (b.size() == 0) {
    return {};
  }
  // Nothing received and nothing kept inside OpenSSL: the call could only ask for more, so
  // an idle connection's next read goes straight to the socket.
  if (s.in_begin == s.in_end && SSL_has_pending(s.ssl) == 0 && SSL_is_init_finished(s.ssl) == 1) {
    return Outcome{.want_read = true, .ec = {}, .n = 0};
  }
  ClearErrors();
  return Perform(s, SSL_read(s.ssl, b.data(), ClampedLength(b.size())));
}

Outcome Write(State& s, asio::const_buffer b) {
  if (b.size() == 0) {
    return {};
  }
  if (s.write_error) {
    return {.ec = s.write_error};
  }
  ClearErrors();
  return Perform(s, SSL_write(s.ssl, b.data(), ClampedLength(b.size())));
}

size_t WriteNow(State& s, asio::const_buffer b, error_code& ec) {
  if (s.flushing || s.written < s.produced) {
    return 0;  // earlier records wait for the socket: these go after them
  }
  Outcome o = Write(s, b);
  if (o.want_read) {
    return 0;  // OpenSSL retries the same write when asked again
  }
  if (o.ec) {
    ec = o.ec;
    return 0;
  }
  if (s.written < s.produced && !s.TrySend() && s.write_error) {
    ec = s.write_error;
  }
  return o.n;
}

Outcome Shutdown(State& s) {
  ClearErrors();
  // The first call sends close_notify and returns 0; the second waits for the peer's.
  int r = SSL_shutdown(s.ssl);
  if (r == 0) {
    r = SSL_shutdown(s.ssl);
  }
  return Perform(s, r);
}

}  // namespace tls_detail

TlsSocket::TlsSocket(tls_detail::tcp::socket socket, boost::asio::ssl::context& ctx)
    : s_(std::make_unique<tls_detail::State>(std::move(socket), ctx.native_handle())) {}

}  // namespace corvanlink::http::internal
