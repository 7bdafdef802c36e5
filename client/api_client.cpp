/*
 * Sends the control-plane API's requests through libcurl and signs each one before it leaves.
 * Connection owns one curl easy handle, resets its options before every request, and gathers the
 * answer's body and headers through the onBody and onHeader callbacks. Device holds the device
 * key, the identifier derived from it and the session token. Join, OpenSession and Call each give
 * send a closure that builds the body and its proof headers, and send passes the result to
 * Connection::Do only when signing succeeded. OpenSession stores the token that later Call
 * requests put in both their proof and their Authorization header.
 */
#include "client/api_client.h"

#include <array>
#include <boost/json.hpp>

#include "client/proof.h"
#include "client/session.h"
#include "platform/base64url.h"
#include "platform/crypto.h"
#include "platform/strings.h"
#include "platform/time.h"
#include "protocol/joinsignature/joinsignature.h"

namespace corvanlink::client {
namespace {

// Appends every chunk to the body string; returning the full size*n tells curl the chunk was
// taken, since a smaller count makes curl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<HeaderList*>(user);
  size_t colon = line.find(':');
  // curl passes each header line including the status line, so a new status line (for example
  // after a 100 Continue) clears the list and only the final answer's headers remain; the blank
  // closing line has no colon and is skipped.
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer (after an interim one)
  } else if (colon != std::string_view::npos) {
    headers->emplace_back(strings::ToLowerASCII(line.substr(0, colon)),
                          std::string(strings::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Splits at the first '?': "/v1/x?a=1" gives "/v1/x" and "a=1", and a target without one gives an
// empty query; both parts view into target, which must outlive them.
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {target, ""};
  }
  return {target.substr(0, q), target.substr(q + 1)};
}

}  // namespace

// The wanted name is lower-cased to match the stored names; a missing header and one with an empty
// value both give an empty string.
std::string Response::Header(std::string_view name) const {
  std::string lower = strings::ToLowerASCII(name);
  for (const auto& [k, v] : headers) {
    if (k == lower) {
      return v;
    }
  }
  return "";
}

Connection::Connection(ConnectionOptions options)
    : options_(std::move(options)), curl_(curl_easy_init()) {}

Connection::~Connection() { curl_easy_cleanup(curl_); }

Result<Response> Connection::Do(std::string_view method, std::string_view target,
                                std::string_view body, const HeaderList& headers) {
  if (curl_ == nullptr) {
    return NewError("curl: no handle");
  }
  // Reset clears every option left by the previous request, which is why each option below is set
  // again on every call.
  curl_easy_reset(curl_);
  Response res;
  std::string url = options_.BaseURL + std::string(target);
  bool tls = url.starts_with("https://");
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  // Only the API's own schemes, also when following nothing: a typo never reaches a file.
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                   tls && options_.HTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (tls) {
    curl_easy_setopt(curl_, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
    if (!options_.CAFile.empty()) {
      curl_easy_setopt(curl_, CURLOPT_CAINFO, options_.CAFile.c_str());
    }
    long verify = options_.VerifyTLS ? 1L : 0L;
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, verify);
    // VERIFYHOST takes 2 to check the host name and 0 to skip it, so verify*2 maps the flag onto
    // exactly those two values.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, verify * 2);
  }
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.Milliseconds()));
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  // The method is held as a std::string for the whole transfer because curl is given its c_str
  // pointer, as it is for url.
  std::string m(method);
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, m.c_str());
  // A non-GET method always sends a body, an empty one going out with length 0; a GET sends one
  // only when it is given.
  if (method != "GET" || !body.empty()) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // No headers of curl's choosing: no Expect, no form content type, no Accept.
  curl_slist* list = nullptr;
  // A header name with nothing after the colon removes curl's own header of that name; the
  // caller's headers are appended after these.
  for (const char* drop : {"Expect:", "Content-Type:", "Accept:"}) {
    list = curl_slist_append(list, drop);
  }
  for (const auto& [k, v] : headers) {
    std::string line = k;
    line += ": ";
    line += v;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &res.headers);
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, detail.data());
  CURLcode rc = curl_easy_perform(curl_);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    // Only a transport failure lands here, as an error naming method and URL; an HTTP error status
    // such as 404 comes back as an ordinary Response.
    std::string message = m + " " + url + ": " + curl_easy_strerror(rc);
    if (detail[0] != '\0') {
      message += std::string(" (") + detail.data() + ")";
    }
    return NewError(std::move(message));
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &res.http_version);
  res.status = static_cast<int>(status);
  return res;
}

// id_ is declared after key_, so the stored key is already in place when DeviceID reads its public
// key.
Device::Device(Connection& conn, const crypto::Ed25519PrivateKey& key)
    : conn_(conn), key_(key), id_(DeviceID(key_.PublicKey())) {}

Result<std::string> Device::ProofHeader(std::string_view method, std::string_view target,
                                        std::string_view body, std::string_view token) const {
  // The proof covers path and query as separate fields and is bound to the given token, which is
  // empty when the request carries none.
  auto [path, query] = splitTarget(target);
  ProofSigner signer = ProofSigner::ForDevice(key_);
  return signer.Header(Request{.Method = method,
                               .Path = path,
                               .RawQuery = query,
                               .Body = strings::Bytes(body),
                               .AccessToken = token});
}

Result<Response> Device::send(std::string_view method, std::string_view target,
                              const std::function<Result<Signed>()>& sign) {
  // Signing runs before anything is sent; if it fails its error is returned and no request goes
  // out.
  Result<Signed> request = sign();
  if (!request.ok()) {
    return request.error();
  }
  return conn_.Do(method, target, request->body, request->headers);
}

Result<Response> Device::Join(const requestproof::JoinKeyPair& join_key,
                              std::string_view network_name, std::string_view device_name) {
  return send("POST", "/v1/networks/join", [&]() -> Result<Signed> {
    // The device signature binds the proof's nonce and time, so both are chosen first.
    std::array<uint8_t, kProofNonceBytes> nonce{};
    if (auto st = crypto::RandomBytes(nonce); !st.ok()) {
      return st.error();
    }
    const Time now = Time::Now();
    Result<crypto::Ed25519Signature> possession =
        joinsignature::Sign(key_, nonce, now, network_name);
    if (!possession.ok()) {
      return possession.error();
    }
    // The body is serialized once and these exact bytes are both signed and sent, so the proof
    // matches what the server reads.
    std::string body = boost::json::serialize(
        boost::json::object{{"networkName", network_name},
                            {"name", device_name},
                            {"publicKey", base64url::Encode(key_.PublicKey())},
                            {"deviceSignature", base64url::Encode(*possession)}});
    // Unlike the other requests, this proof is signed with the join key pair rather than the
    // device key, and no Authorization header is sent.
    ProofSigner signer = ProofSigner::ForJoin(join_key);
    Result<std::string> proof = signer.Header(
        Request{.Method = "POST", .Path = "/v1/networks/join", .Body = strings::Bytes(body)}, now,
        nonce);
    if (!proof.ok()) {
      return proof.error();
    }
    return Signed{.body = body, .headers = {{"X-Request-Proof", *proof}}};
  });
}

Result<Response> Device::OpenSession() {
  Result<Response> res = send("POST", "/v1/sessions", [&]() -> Result<Signed> {
    Result<SessionProof> p = SignSession(key_, Time::Now());
    if (!p.ok()) {
      return p.error();
    }
    std::string body = boost::json::serialize(boost::json::object{{"deviceId", id_},
                                                                  {"timestamp", p->Timestamp},
                                                                  {"nonce", p->Nonce},
                                                                  {"signature", p->Signature}});
    // No session exists yet, so the proof binds an empty token.
    Result<std::string> proof = ProofHeader("POST", "/v1/sessions", body, "");
    if (!proof.ok()) {
      return proof.error();
    }
    return Signed{.body = std::move(body), .headers = {{"X-Request-Proof", *proof}}};
  });
  // Only a 201 answer is parsed; any other status is returned unchanged and leaves token_ as it
  // was.
  if (res.ok() && res->status == 201) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(res->body, ec);
    const boost::json::object* o = ec ? nullptr : v.if_object();
    const boost::json::value* token = o != nullptr ? o->if_contains("accessToken") : nullptr;
    // A 201 whose body is not JSON, not an object, or lacks a string accessToken becomes an error,
    // and the Response itself is dropped.
    if (token == nullptr || !token->is_string()) {
      return NewError("session answer without an access token");
    }
    token_ = std::string(token->get_string());
  }
  return res;
}

Result<Response> Device::Call(std::string_view method, std::string_view target,
                              std::string_view body, HeaderList extra) {
  return send(method, target, [&]() -> Result<Signed> {
    // The proof binds the current token_, so the token last set by OpenSession or set_token is the
    // one signed.
    Result<std::string> proof = ProofHeader(method, target, body, token_);
    if (!proof.ok()) {
      return proof.error();
    }
    Signed request{.body = std::string(body), .headers = {{"X-Request-Proof", *proof}}};
    // Without a token the request still goes out with its proof, only without Authorization.
    if (!token_.empty()) {
      request.headers.emplace_back("Authorization", "Bearer " + token_);
    }
    // Extra headers follow the proof and Authorization and are not passed to ProofHeader.
    request.headers.insert(request.headers.end(), extra.begin(), extra.end());
    return request;
  });
}

}  // namespace corvanlink::client
