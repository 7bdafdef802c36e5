#pragma once

// Reading JSON request bodies and writing JSON or bare answers, shared by every route.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/http/request.h"
#include "platform/result.h"

namespace corvanlink::httpapi {

inline const Error ErrInvalidJSON = NewError("invalid json");
inline const Error ErrUnexpectedTrailingJSON = NewError("unexpected trailing json");
inline const Error ErrUnknownJSONKey = NewError("unknown json key");

// Reads the body, at most max bytes (a larger body fails and the connection is closed after the
// answer), and parses exactly one JSON value; anything but white space after it is
// ErrUnexpectedTrailingJSON.
Result<boost::json::value> readJSONBody(http::ResponseWriter& w, http::Request& r, int64_t max);

// One string field of a request object. A missing key or null leaves the target empty.
struct jsonStringField {
  std::string_view key;
  std::string* target;
};

// Reads an object whose keys are all among fields and whose values are strings (or null); null
// itself reads as the empty object. Anything else fails.
Status readJSONStrings(const boost::json::value& v, std::initializer_list<jsonStringField> fields);

// Request bodies. Each reads itself with readJSON; unknown keys are refused.
struct createSessionRequest {
  std::string deviceId{};
  std::string timestamp{};
  std::string nonce{};
  std::string signature{};
};
struct renameDeviceRequest {
  std::string name{};
};
struct endpointRequest {
  std::string addr{};
  std::string source{};
  std::string attestation{};
};
struct replaceEndpointsRequest {
  std::vector<endpointRequest> endpoints{};
};
struct joinNetworkRequest {
  std::string networkName{};
  std::string name{};
  std::string publicKey{};
  // Optional: the device key's signature over the join's message (protocol/joinsignature).
  std::string deviceSignature{};
};
struct networkPeersRequest {
  std::string networkId{};
};

Status readJSON(const boost::json::value& v, createSessionRequest* out);
Status readJSON(const boost::json::value& v, renameDeviceRequest* out);
Status readJSON(const boost::json::value& v, replaceEndpointsRequest* out);
Status readJSON(const boost::json::value& v, joinNetworkRequest* out);
Status readJSON(const boost::json::value& v, networkPeersRequest* out);

// Limits the body to max bytes and decodes one value of T from it (see readJSONBody).
template <typename T>
Status decodeJSON(http::ResponseWriter& w, http::Request& r, int64_t max, T* target) {
  Result<boost::json::value> v = readJSONBody(w, r, max);
  if (!v.ok()) {
    return v.error();
  }
  return readJSON(*v, target);
}

// Builds one JSON object into a string: keys in call order, strings escaped as the API writes
// them (HTML-sensitive characters too).
class jsonObjectWriter {
 public:
  explicit jsonObjectWriter(std::string& out);
  jsonObjectWriter& String(std::string_view key, std::string_view value);
  jsonObjectWriter& Bool(std::string_view key, bool value);
  jsonObjectWriter& Int(std::string_view key, int64_t value);
  // Writes the key; the caller appends the value's JSON text to out() next.
  std::string& Key(std::string_view key);
  void End();
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Content-Type application/json, the status, then the JSON text and a line feed.
void writeJSON(http::ResponseWriter& w, int status, std::string_view json);

// A bare status that also closes an HTTP/1.x connection.
void writeEarlyStatus(http::ResponseWriter& w, const http::Request& r, int status);

// Passes writes through and remembers the first status.
class statusRecorder : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void CloseAfterResponse() override { w_.CloseAfterResponse(); }
  int status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 200;
  bool wroteHeader_ = false;
};

}  // namespace corvanlink::httpapi
