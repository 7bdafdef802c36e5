/*
 * A small HTTP client for end-to-end tests. Each Connection owns one libcurl easy handle and sends
 * raw requests through it, collecting the status, the negotiated HTTP version, the lowercased
 * headers and the body. A Device holds an Ed25519 key, derives its ID from the public key and
 * signs an X-Request-Proof for every request it sends. The expected order is Join (signed with the
 * network's join key), then OpenSession (which stores the access token), then Call; a Call made
 * before a session sends a proof over an empty token and no Authorization header.
 */
#include "tests/apiclient/apiclient.h"

#include <array>
#include <boost/json.hpp>

#include "client/session.h"
#include "platform/base64url.h"
#include "platform/strings.h"

namespace corvanlink::apiclient {
namespace {

// Appends each chunk to the response string; returning the full size * n tells libcurl every byte
// was taken, since any other count makes it abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, including the status line and the blank line that ends
// the headers; the blank line has no colon and is ignored. Names are lowercased and values
// trimmed, so "Content-Type:  text/plain" is stored as {"content-type", "text/plain"}.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<HeaderList*>(user);
  size_t colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    // A status line clears the list, so after an interim "HTTP/1.1 100 Continue" only the final
    // answer's headers remain.
    headers->clear();  // a new answer (after an interim one)
  } else if (colon != std::string_view::npos) {
    headers->emplace_back(strings::ToLowerASCII(line.substr(0, colon)),
                          std::string(strings::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Splits "/v1/x?a=1" into {"/v1/x", "a=1"}; a target without '?' gets an empty query, and only the
// first '?' splits.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {target, ""};
  }
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace

// Case-insensitive lookup that returns the first match, or "" when the header is absent, so an
// absent header and an empty one look the same.
std::string Response::Header(std::string_view name) const {
  std::string lower = strings::ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) {
      return v;
    }
  }
  return "";
}

Connection::Connection(std::string base, bool http2)
    : base_(std::move(base)), http2_(http2), curl_(curl_easy_init()) {}

Connection::~Connection() { curl_easy_cleanup(curl_); }

Result<Response> Connection::Do(std::string_view method, std::string_view target,
                                std::string_view body, const HeaderList& headers) {
  // The handle is reused for every request; the reset clears the previous request's options but
  // keeps libcurl's live connections, so the next request can reuse the same connection.
  curl_easy_reset(curl_);
  Response res;
  std::string url = base_ + std::string(target);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                   http2_ ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
  // Timeouts then work without libcurl using signals.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  std::string m(method);
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, m.c_str());
  // A method other than GET always gets a body, even an empty one with size 0. libcurl does not
  // copy POSTFIELDS, so body must stay valid until curl_easy_perform returns, which it does
  // because it is a parameter.
  if (method != "GET" || !body.empty()) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // No headers of curl's choosing: no Expect, no form content type, no Accept.
  curl_slist* list = nullptr;
  // In libcurl, a header given with nothing after its colon removes that header instead of sending
  // it empty.
  for (const char* drop : {"Expect:", "Content-Type:", "Accept:"}) {
    list = curl_slist_append(list, drop);
  }
  // Caller headers are appended as given, so a name can repeat (the "two proofs" case relies on
  // this).
  for (const auto& [k, v] : headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &res.headers);
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, detail.data());
  CURLcode rc = curl_easy_perform(curl_);
  // libcurl only holds a pointer to the list, so it is freed after the transfer, not before.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    std::string text = std::string("curl: ") + curl_easy_strerror(rc);
    if (detail[0] != '\0') {
      text += std::string(" (") + detail.data() + ")";
    }
    // The message reads "curl: <libcurl text>", followed by " (<detail>)" when the error buffer
    // was filled.
    return NewError(text);
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &res.http_version);
  res.status = static_cast<int>(status);
  return res;
}

Device::Device(Connection& conn, crypto::Ed25519PrivateKey key)
    : conn_(conn), key_(std::move(key)), id_(client::DeviceID(key_.PublicKey())) {}

crypto::Ed25519PrivateKey Device::NewKey() { return *crypto::Ed25519PrivateKey::Generate(); }

// Signs the method, the path and raw query split from target, the body bytes and the token; an
// empty token gives the proof used before a session exists.
std::string Device::ProofHeader(std::string_view method, std::string_view target,
                                std::string_view body, std::string_view token) const {
  auto [path, query] = splitTarget(target);
  client::ProofSigner signer = client::ProofSigner::ForDevice(key_);
  return *signer.Header(client::Request{.Method = method,
                                        .Path = path,
                                        .RawQuery = query,
                                        .Body = strings::Bytes(body),
                                        .AccessToken = token});
}

// The body carries the network name, the device name and the base64url public key. It is signed
// with the join key pair rather than the device key and is sent without Authorization.
Result<Response> Device::Join(const requestproof::JoinKeyPair& join_key,
                              std::string_view network_name, std::string_view device_name) {
  std::string body = boost::json::serialize(
      boost::json::object{{"networkName", network_name},
                          {"name", device_name},
                          {"publicKey", base64url::Encode(key_.PublicKey())}});
  client::ProofSigner signer = client::ProofSigner::ForJoin(join_key);
  Result<std::string> proof = signer.Header(
      client::Request{.Method = "POST", .Path = "/v1/networks/join", .Body = strings::Bytes(body)});
  if (!proof.ok()) {
    return proof.error();
  }
  return conn_.Do("POST", "/v1/networks/join", body, {{"X-Request-Proof", *proof}});
}

// A 201 stores the new access token; any other answer leaves the previous token in place, so later
// Calls keep sending it.
Result<Response> Device::OpenSession() {
  Result<client::SessionProof> p = client::SignSession(key_, Time::Now());
  if (!p.ok()) {
    return p.error();
  }
  std::string body = boost::json::serialize(boost::json::object{{"deviceId", id_},
                                                                {"timestamp", p->Timestamp},
                                                                {"nonce", p->Nonce},
                                                                {"signature", p->Signature}});
  Result<Response> res =
      conn_.Do("POST", "/v1/sessions", body,
               {{"X-Request-Proof", ProofHeader("POST", "/v1/sessions", body, "")}});
  if (res.ok() && res->status == 201) {
    token_ = std::string(boost::json::parse(res->body).at("accessToken").as_string());
  }
  return res;
}

// The proof covers the current token; extra headers are added after the proof and Authorization,
// so they cannot displace them.
Result<Response> Device::Call(std::string_view method, std::string_view target,
                              std::string_view body, HeaderList extra) {
  HeaderList headers = {{"X-Request-Proof", ProofHeader(method, target, body, token_)}};
  if (!token_.empty()) {
    headers.emplace_back("Authorization", "Bearer " + token_);
  }
  for (auto& h : extra) {
    headers.push_back(std::move(h));
  }
  return conn_.Do(method, target, body, headers);
}

}  // namespace corvanlink::apiclient
