/*
 * Turns a refused answer into one line of advice. A 404 or a 403 gets a fixed text whatever the
 * body. A 400 gets the HTTPS hint only when both the URL and the body point to it.
 */
#include "client/cmd/corvanlink-device/hints.h"

namespace corvanlink::device {

std::string RefusalHint(int status, std::string_view body, std::string_view base_url) {
  if (status == 404) {
    return "hint: the server refused the request without saying why (an unknown or blocked "
           "device, a wrong join secret, a rate limit or a busy server); the operator's refusal "
           "log and metrics say which";
  }
  if (status == 403) {
    return "hint: this device is not an active member of that network; after an unblock, join "
           "it again";
  }
  constexpr std::string_view kPlain = "http://";
  if (status == 400 && base_url.starts_with(kPlain) &&
      body.find("HTTP request to an HTTPS server") != std::string_view::npos) {
    return "hint: the server speaks HTTPS; use --server https://" +
           std::string(base_url.substr(kPlain.size()));
  }
  return "";
}

}  // namespace corvanlink::device
