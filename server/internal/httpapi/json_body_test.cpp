/*
 * Exercises decodeJSON on two request types, the body limit and its connection close, JSON writing
 * with escaping, and statusRecorder's first-status rule. Every test uses an in-memory request and
 * a BufferedResponse.
 */
#include "server/internal/httpapi/json_body.h"

#include <gtest/gtest.h>

#include "platform/http/body.h"

namespace corvanlink::httpapi {
namespace {

// Decodes body with limit max and reports through closed whether the writer was asked to close the
// connection.
Status Decode(std::string body, networkPeersRequest* out, int64_t max = 1024,
              bool* closed = nullptr) {
  http::Request r(http::RequestHead{}, std::make_unique<http::StringBody>(std::move(body)));
  http::BufferedResponse w;
  Status st = decodeJSON(w, r, max, out);
  if (closed != nullptr) {
    *closed = w.close_requested();
  }
  return st;
}

TEST(DecodeJSONTest, Table) {
  struct Case {
    std::string body;
    std::string want;  // networkId
    const Error* err;
  } cases[] = {
      {R"({"networkId":"abc"})", "abc", nullptr},
      {" {\"networkId\" : \"abc\"} \n", "abc", nullptr},
      {"{}", "", nullptr},
      {R"({"networkId":null})", "", nullptr},
      {R"({"networkId":"abc","extra":1})", "", &ErrUnknownJSONKey},
      {R"({"NetworkId":"abc"})", "", &ErrUnknownJSONKey},
      {R"({"networkId":"abc"} {})", "", &ErrUnexpectedTrailingJSON},
      {R"({"networkId":"abc"}x)", "", &ErrUnexpectedTrailingJSON},
      {R"({"networkId":5})", "", &ErrInvalidJSON},
      {R"(["abc"])", "", &ErrInvalidJSON},
      {"", "", &ErrInvalidJSON},
      {"{", "", &ErrInvalidJSON},
  };
  // Cases with a null err must decode and yield want. The rest must fail with a matching error: a
  // differently cased key, trailing text, a non-string value or a non-object all fail, while "{}"
  // and a null networkId give an empty id.
  for (const auto& c : cases) {
    networkPeersRequest req;
    Status st = Decode(c.body, &req);
    if (c.err == nullptr) {
      ASSERT_TRUE(st.ok()) << c.body;
      EXPECT_EQ(req.networkId, c.want) << c.body;
    } else {
      ASSERT_FALSE(st.ok()) << c.body;
      EXPECT_TRUE(errors::Is(st.error(), *c.err)) << c.body << ": " << st.error().message();
    }
  }
}

TEST(DecodeJSONTest, BodyLimitClosesTheConnection) {
  networkPeersRequest req;
  bool closed = false;
  std::string body = R"({"networkId":"abc"})";
  // The limit equals the body's 19 bytes, so it fits; one byte less fails and requests a close.
  EXPECT_TRUE(Decode(body, &req, static_cast<int64_t>(body.size()), &closed).ok());
  EXPECT_FALSE(closed);
  EXPECT_FALSE(Decode(body, &req, static_cast<int64_t>(body.size()) - 1, &closed).ok());
  EXPECT_TRUE(closed);
  // -1 clamps to a 0-byte limit, so the same body fails.
  EXPECT_FALSE(Decode(body, &req, -1, &closed).ok());
}

TEST(DecodeJSONTest, EndpointsList) {
  auto parse = [](std::string body, replaceEndpointsRequest* out) {
    http::Request r(http::RequestHead{}, std::make_unique<http::StringBody>(std::move(body)));
    http::BufferedResponse w;
    return decodeJSON(w, r, 4096, out);
  };
  replaceEndpointsRequest req;
  // The second item {} decodes to an endpoint with all three strings empty.
  ASSERT_TRUE(
      parse(R"({"endpoints":[{"addr":"a","source":"observed","attestation":"t"},{}]})", &req).ok());
  ASSERT_EQ(req.endpoints.size(), 2u);
  EXPECT_EQ(req.endpoints[0].attestation, "t");
  EXPECT_EQ(req.endpoints[1].addr, "");
  // An unknown key inside an item, or an object where the array belongs, fails the whole body.
  EXPECT_FALSE(parse(R"({"endpoints":[{"addr":"a","port":1}]})", &req).ok());
  EXPECT_FALSE(parse(R"({"endpoints":{}})", &req).ok());
}

TEST(WriteJSONTest, HeadersStatusAndEscaping) {
  http::BufferedResponse w;
  std::string body;
  jsonObjectWriter(body).String("name", "<a&b>").Bool("on", true).Int("n", -3).End();
  writeJSON(w, 201, body);
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"name\":\"\\u003ca\\u0026b\\u003e\",\"on\":true,\"n\":-3}\n");
}

TEST(StatusRecorderTest, FirstStatusWins) {
  http::BufferedResponse w;
  statusRecorder rec(w);
  EXPECT_EQ(rec.status(), 200);
  // Write before any WriteHeader sends 200, so the later 500 is ignored by both the recorder and
  // the underlying response.
  rec.Write("x");
  rec.WriteHeader(500);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(w.status(), 200);
  http::BufferedResponse w2;
  statusRecorder rec2(w2);
  rec2.WriteHeader(404);
  rec2.WriteHeader(500);
  EXPECT_EQ(rec2.status(), 404);
  EXPECT_EQ(w2.status(), 404);
}

}  // namespace
}  // namespace corvanlink::httpapi
