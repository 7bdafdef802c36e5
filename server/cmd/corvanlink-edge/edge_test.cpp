/*
 * Tests shutdownEdge with a fake server and a serveResult that is either filled before the call or
 * left empty. The table checks that Close runs exactly once in every case. It also checks which
 * serving outcomes count as a clean stop, and how a close failure or a timeout is worded. Where a
 * case fails, the error must still match the original through Is. The second test sends the result
 * from another thread and expects the wait to see it.
 */
#include "server/cmd/corvanlink-edge/edge.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/context.h"
#include "server/internal/discovery/errors.h"

namespace corvanlink::edge {
namespace {

// Close counts its calls and returns the status the case chose, so each case can fix the close
// outcome and check for exactly one call.
struct fakeServer {
  Status closing;
  int closes = 0;
  Status Close() {
    ++closes;
    return closing;
  }
};

TEST(ShutdownEdgeTest, ClosesThenWaitsForServingToEnd) {
  const Error boom = NewError("boom");
  struct Case {
    std::string name;
    Status close;
    std::optional<Status> served;  // nothing: serving never reports
    bool serve_ended;
    std::string want;  // "ok" or the error's text
  } cases[] = {
      {"serving ends cleanly", OkStatus(), OkStatus(), false, "ok"},
      {"serving saw its context cancelled", OkStatus(), Status(ErrContextCanceled), false, "ok"},
      {"serving saw the socket closed", OkStatus(), Status(discovery::ErrServerClosed), false,
       "ok"},
      {"serving failed", OkStatus(), Status(boom), false, "boom"},
      {"already closed, serving over", Status(discovery::ErrServerClosed), std::nullopt, true,
       "ok"},
      {"close fails", Status(boom), OkStatus(), false, "close UDP discovery listener: boom"},
      {"serving never ends", OkStatus(), std::nullopt, false,
       "UDP discovery shutdown exceeded 20ms: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeServer server{c.close};
    serveResult served;
    if (c.served) {
      served.Send(*c.served);
    }
    // With a 20ms bound and nothing in served, the call ends on the deadline unless serve_ended is
    // true, as in the "already closed" case, which then expects ok.
    Status st = shutdownEdge(server, served, Duration::Milliseconds(20), c.serve_ended);
    EXPECT_EQ(server.closes, 1);
    EXPECT_EQ(st.ok() ? "ok" : st.error().message(), c.want);
    if (!st.ok()) {
      // Wrapped errors stay recognisable.
      EXPECT_TRUE(st.error().Is(c.name == "serving never ends" ? ErrDeadlineExceeded : boom));
    }
  }
}

TEST(ShutdownEdgeTest, ResultSentFromAnotherThreadIsSeen) {
  fakeServer server{OkStatus()};
  serveResult served;
  std::thread serving([&] { served.Send(OkStatus()); });
  EXPECT_TRUE(shutdownEdge(server, served, Duration::Minutes(5), false).ok());
  serving.join();
}

}  // namespace
}  // namespace corvanlink::edge
