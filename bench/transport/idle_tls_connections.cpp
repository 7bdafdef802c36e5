// Opens many TLS 1.3 connections to a server and holds them idle, for measuring what an idle
// connection costs the server.
//
//   corvanlink-bench-idle-conns <ip:port> <count> <alpn>
// Prints "open <n>" once every handshake is done, then holds until its standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ip:port> <count> <alpn>\n", argv[0]);
    return 2;
  }
  std::string addr = argv[1];
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  int count = std::atoi(argv[2]);
  std::string alpn = argv[3];
  std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  std::vector<SSL*> conns;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      std::perror("connect");
      return 1;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      std::fprintf(stderr, "handshake %d failed\n", i);
      return 1;
    }
    if (alpn == "h2") {
      // The client preface and an empty SETTINGS frame: an idle HTTP/2 connection.
      static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
      SSL_write(ssl, kPreface, sizeof(kPreface) - 1);
    }
    conns.push_back(ssl);
  }
  std::printf("open %zu\n", conns.size());
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
  return 0;
}
