/*
 * Tests ReadAll's size limit using a body that hands out 7 bytes per read. It also tests
 * BodyPipe's hooks, blocking and abort behavior across threads, and how BufferedResponse is
 * expected to freeze its status and headers.
 */
#include "platform/http/body.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/http/body_pipe.h"
#include "platform/http/request.h"

namespace corvanlink::http {
namespace {

// Hands out its data a few bytes per read, as a network body does.
class TrickleBody : public Body {
 public:
  TrickleBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // reads_ counts the bytes handed out, so a test can check that ReadAll stopped within max + 1.
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), step_, data_.size() - off_});
    std::copy_n(data_.data() + off_, n, out.data());
    off_ += n;
    reads_ += n;
    return n;
  }
  size_t reads_ = 0;

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
};

TEST(ReadAllTest, Limits) {
  struct Case {
    size_t size;
    int64_t max;
    bool ok;
  };
  // A max of -1 acts as 0: an empty body passes, and 5 bytes fail.
  const Case cases[] = {{0, 0, true},           {5, 5, true},  {6, 5, false},
                        {5, -1, false},         {0, -1, true}, {100000, 100000, true},
                        {100001, 100000, false}};
  for (const Case& c : cases) {
    TrickleBody body(std::string(c.size, 'x'), 7);
    Result<std::string> got = ReadAll(body, c.max);
    EXPECT_EQ(got.ok(), c.ok) << c.size << " " << c.max;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.size);
    } else {
      EXPECT_TRUE(errors::Is(got.error(), ErrBodyTooLarge));
      // Never more than one byte past the limit is taken from the body.
      EXPECT_LE(body.reads_, static_cast<size_t>(std::max<int64_t>(c.max, 0)) + 1);
    }
  }
}

// The main thread pushes only after on_demand fires, meaning the reader has found the pipe empty.
// 11 is the length of "hello" plus " world".
TEST(BodyPipeTest, ReaderWaitsAsksAndCredits) {
  std::atomic<int> demands{0};
  std::atomic<size_t> consumed{0};
  auto pipe = std::make_shared<internal::BodyPipe>(
      internal::BodyPipe::Hooks{[&] { demands++; }, [&](size_t n) { consumed += n; }});
  std::thread reader([&] {
    internal::PipeBody body(pipe);
    Result<std::string> all = ReadAll(body, 100);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "hello world");
  });
  while (demands.load() == 0) {
    std::this_thread::yield();
  }
  pipe->Push("hello");
  pipe->Push(" world");
  pipe->Finish();
  reader.join();
  EXPECT_EQ(consumed.load(), 11u);
  EXPECT_GE(demands.load(), 1);
}

// Abort after Finish still drops the 3 buffered bytes, and a later Read returns the error instead
// of the data.
TEST(BodyPipeTest, AbortWakesTheReaderAndDropsWhatWasBuffered) {
  internal::BodyPipe pipe({});
  pipe.Push("abc");
  pipe.Finish();
  EXPECT_EQ(pipe.Abort(ErrBodyReadTimeout), 3u);
  uint8_t buf[8];
  Result<size_t> r = pipe.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrBodyReadTimeout));
  EXPECT_EQ(pipe.Abort(ErrBodyAborted), 0u);  // the first error stays

  // A reader that found nothing and is about to wait is woken by the abort.
  std::latch about_to_wait(1);
  // on_demand fires just before the reader waits, so the latch lets the main thread abort while
  // the reader is waiting or about to.
  internal::BodyPipe::Hooks hooks;
  hooks.on_demand = [&] { about_to_wait.count_down(); };
  internal::BodyPipe waiting(hooks);
  std::thread reader([&] {
    uint8_t b[8];
    EXPECT_FALSE(waiting.Read(b).ok());
  });
  about_to_wait.wait();
  waiting.Abort(ErrBodyAborted);
  reader.join();
}

// The test expects the first WriteHeader (404) to win, and a header set after it ("B") to be
// missing from the frozen headers.
TEST(BufferedResponseTest, FirstStatusWinsAndHeadersFreezeAtIt) {
  BufferedResponse w;
  EXPECT_EQ(w.status(), 200);
  w.Header().Set("A", "1");
  w.WriteHeader(404);
  w.WriteHeader(500);
  w.Header().Set("B", "2");
  w.Write("x");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().Get("A"), "1");
  EXPECT_FALSE(w.headers().Has("B"));
  EXPECT_EQ(w.body(), "x");
  EXPECT_FALSE(w.close_requested());

  // The test expects that writing without WriteHeader gives 200, and that a Connection: close
  // header marks the response for closing.
  BufferedResponse implicit;
  implicit.Header().Set("Connection", "close");
  implicit.Write("y");
  EXPECT_EQ(implicit.status(), 200);
  EXPECT_TRUE(implicit.close_requested());
}

}  // namespace
}  // namespace corvanlink::http
