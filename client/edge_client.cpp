#include "client/edge_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/netip.h"

namespace corvanlink::client {
namespace {

// A UDP socket connected to the edge, so that datagrams from anyone else are never read.
class EdgeSocket {
 public:
  ~EdgeSocket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  Status Connect(std::string_view edge) {
    auto hp = netip::SplitHostPort(edge);
    if (!hp.ok()) {
      return NewError("edge address " + std::string(edge) + ": " + hp.error().message());
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
    if (rc != 0) {
      return NewError("resolve " + std::string(edge) + ": " + ::gai_strerror(rc));
    }
    int err = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      err = errno;
      ::close(fd);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
      return SysError("connect", edge, err);
    }
    return OkStatus();
  }

  Status Send(const std::vector<uint8_t>& datagram) const {
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
    if (n != static_cast<ssize_t>(datagram.size())) {
      return SysError("send", "", n < 0 ? errno : EMSGSIZE);
    }
    return OkStatus();
  }

  // The next datagram within the wait, or nothing. Errors such as a refused port (ICMP) count as
  // silence: the edge may come up while we wait.
  std::optional<std::vector<uint8_t>> Receive(Duration wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.Milliseconds())) != 1) {
      return std::nullopt;
    }
    std::vector<uint8_t> buf(kMaxResponseSize + 1);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

}  // namespace

Result<DiscoveryResponse> QueryEdge(const DiscoveryCredentials& credentials, std::string_view edge,
                                    const EdgeQueryOptions& options) {
  EdgeSocket sock;
  if (auto st = sock.Connect(edge); !st.ok()) {
    return st.error();
  }
  std::vector<RequestID> sent;
  for (int attempt = 0; attempt < options.Attempts; ++attempt) {
    RequestID id{};
    if (auto st = crypto::RandomBytes(id); !st.ok()) {
      return st.error();
    }
    std::array<uint8_t, 1> pad{};
    if (auto st = crypto::RandomBytes(pad); !st.ok()) {
      return st.error();
    }
    auto request = BuildDiscoveryRequest(credentials, Time::Now(), id, pad[0] % 33);
    if (!request.ok()) {
      return request.error();
    }
    sent.push_back(id);
    // A failed send (no route yet, a refused port reported late) is retried like a lost one.
    (void)sock.Send(*request);
    Time deadline = Time::Now().Add(options.WaitPerAttempt);
    for (Duration left = options.WaitPerAttempt; left > Duration();
         left = deadline.Sub(Time::Now())) {
      auto datagram = sock.Receive(left);
      if (!datagram) {
        continue;
      }
      // An answer to an earlier attempt is as good as one to this attempt.
      for (const RequestID& earlier : sent) {
        auto response = OpenDiscoveryResponse(credentials, *datagram, earlier);
        if (response.ok()) {
          return response;
        }
      }
    }
  }
  return WrapError("no answer from the edge at " + std::string(edge), ErrNoEdgeAnswer);
}

}  // namespace corvanlink::client
