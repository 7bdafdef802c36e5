/*
 * Reads a size-capped request body as exactly one JSON value and maps it onto the request structs,
 * through readJSONStrings or a dedicated endpoints reader. Answers are written either as JSON text
 * built by jsonObjectWriter or as bare statuses. statusRecorder sits between a handler and the
 * real writer to learn which status went out.
 */
#include "server/internal/httpapi/json_body.h"

#include <boost/json/stream_parser.hpp>

#include "platform/http/body.h"
#include "platform/json_text.h"

namespace corvanlink::httpapi {
namespace {

namespace json = boost::json;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<json::value> readJSONBody(http::ResponseWriter& w, http::Request& r, int64_t max) {
  // A negative max is clamped to 0, so the test's limit of -1 refuses any non-empty body.
  Result<std::string> body = http::ReadAll(r.body(), max < 0 ? 0 : max);
  if (!body.ok()) {
    // Only an oversized body asks to close the connection; other read errors return without it.
    if (errors::Is(body.error(), http::ErrBodyTooLarge)) {
      w.CloseAfterResponse();
    }
    return body.error();
  }
  json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and returns the bytes it used. For "{} x",
  // used is 2, and the loop below then finds the x.
  size_t used = p.write_some(body->data(), body->size(), ec);
  if (!ec && !p.done()) {
    // A value that ends only with the input, such as a bare number, is not done until finish.
    // finish also turns an empty or cut-off body such as "{" into an error.
    p.finish(ec);
  }
  if (ec || !p.done()) {
    return ErrInvalidJSON;
  }
  // Only space, tab, CR and LF may follow the value; any other byte, including the start of a
  // second value, is trailing.
  for (size_t i = used; i < body->size(); ++i) {
    if (!isJSONSpace((*body)[i])) {
      return ErrUnexpectedTrailingJSON;
    }
  }
  return p.release();
}

Status readJSONStrings(const json::value& v, std::initializer_list<jsonStringField> fields) {
  if (v.is_null()) {
    return OkStatus();
  }
  if (!v.is_object()) {
    return ErrInvalidJSON;
  }
  for (const auto& kv : v.as_object()) {
    const jsonStringField* field = nullptr;
    for (const jsonStringField& f : fields) {
      // Keys match exactly and case-sensitively, so "NetworkId" is refused as unknown.
      if (f.key == std::string_view(kv.key())) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      return ErrUnknownJSONKey;
    }
    // null skips the field and leaves the target with whatever it held before.
    if (kv.value().is_null()) {
      continue;
    }
    if (!kv.value().is_string()) {
      return ErrInvalidJSON;
    }
    field->target->assign(kv.value().as_string().data(), kv.value().as_string().size());
  }
  return OkStatus();
}

Status readJSON(const json::value& v, createSessionRequest* out) {
  return readJSONStrings(v, {{"deviceId", &out->deviceId},
                             {"timestamp", &out->timestamp},
                             {"nonce", &out->nonce},
                             {"signature", &out->signature}});
}

Status readJSON(const json::value& v, renameDeviceRequest* out) {
  return readJSONStrings(v, {{"name", &out->name}});
}

Status readJSON(const json::value& v, replaceEndpointsRequest* out) {
  if (v.is_null()) {
    return OkStatus();
  }
  if (!v.is_object()) {
    return ErrInvalidJSON;
  }
  for (const auto& kv : v.as_object()) {
    if (std::string_view(kv.key()) != "endpoints") {
      return ErrUnknownJSONKey;
    }
    // A null endpoints key clears the list, and an array replaces it. If an item fails, the error
    // returns at once and the items already read stay in the list.
    if (kv.value().is_null()) {
      out->endpoints.clear();
      continue;
    }
    if (!kv.value().is_array()) {
      return ErrInvalidJSON;
    }
    out->endpoints.clear();
    for (const json::value& item : kv.value().as_array()) {
      endpointRequest e;
      Status st = readJSONStrings(
          item, {{"addr", &e.addr}, {"source", &e.source}, {"attestation", &e.attestation}});
      if (!st.ok()) {
        return st;
      }
      out->endpoints.push_back(std::move(e));
    }
  }
  return OkStatus();
}

Status readJSON(const json::value& v, joinNetworkRequest* out) {
  return readJSONStrings(v, {{"networkName", &out->networkName},
                             {"name", &out->name},
                             {"publicKey", &out->publicKey},
                             {"deviceSignature", &out->deviceSignature}});
}

Status readJSON(const json::value& v, networkPeersRequest* out) {
  return readJSONStrings(v, {{"networkId", &out->networkId}});
}

jsonObjectWriter::jsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// Every key but the first is preceded by a comma; the caller must append the value right after, or
// the object is malformed.
std::string& jsonObjectWriter::Key(std::string_view key) {
  if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
  jsontext::AppendString(out_, key, true);
  out_.push_back(':');
  return out_;
}

jsonObjectWriter& jsonObjectWriter::String(std::string_view key, std::string_view value) {
  jsontext::AppendString(Key(key), value, true);
  return *this;
}

jsonObjectWriter& jsonObjectWriter::Bool(std::string_view key, bool value) {
  Key(key).append(value ? "true" : "false");
  return *this;
}

jsonObjectWriter& jsonObjectWriter::Int(std::string_view key, int64_t value) {
  Key(key).append(std::to_string(value));
  return *this;
}

// Must be called once after the last field, since the constructor only opened the brace.
void jsonObjectWriter::End() { out_.push_back('}'); }

void writeJSON(http::ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  w.Write(body);
}

void writeEarlyStatus(http::ResponseWriter& w, const http::Request& r, int status) {
  // Only HTTP/1.x gets Connection: close; other protocol versions leave the header unset.
  if (r.proto_major() == 1) {
    w.Header().Set("Connection", "close");
  }
  w.WriteHeader(status);
}

void statusRecorder::WriteHeader(int status) {
  // Later statuses are ignored, so the first WriteHeader, or the implicit 200 from Write, is the
  // one that sticks.
  if (wroteHeader_) {
    return;
  }
  wroteHeader_ = true;
  status_ = status;
  w_.WriteHeader(status);
}

void statusRecorder::Write(std::string_view data) {
  if (!wroteHeader_) {
    WriteHeader(200);
  }
  w_.Write(data);
}

}  // namespace corvanlink::httpapi
