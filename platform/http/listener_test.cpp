// Listening addresses: the port as the configuration reads it.

#include "platform/http/listener.h"

#include <gtest/gtest.h>

namespace corvanlink::http {
namespace {

// Each address either listens on loopback or fails with the exact message Listen builds; "+0" is
// accepted, while an out-of-range, negative, named or empty port is refused before any socket is
// created.
TEST(ListenerTest, PortText) {
  struct Case {
    std::string addr;
    std::string error;  // empty: listens
  };
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"127.0.0.1:+0", ""},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port \"-1\""},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port \"\""},
  };
  for (const Case& c : cases) {
    Result<Listener> ln = Listener::Listen(c.addr);
    if (c.error.empty()) {
      ASSERT_TRUE(ln.ok()) << c.addr << ": " << ln.error().message();
      EXPECT_TRUE(ln->Addr().starts_with("127.0.0.1:")) << ln->Addr();
      // Closing releases the port picked for port 0 before the next case runs.
      EXPECT_TRUE(ln->Close().ok());
    } else {
      ASSERT_FALSE(ln.ok()) << c.addr;
      EXPECT_EQ(ln.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvanlink::http
