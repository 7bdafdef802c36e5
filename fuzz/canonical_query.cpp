// The canonical query and the escaped path a proof signs: both are fixed points of themselves,
// so a client that sends the canonical form signs exactly what the server rebuilds.

#include "fuzz/fuzz_check.h"
#include "protocol/requestproof/requestproof.h"

namespace rp = corvanlink::requestproof;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = corvanlink::fuzz::Text(data, size);
  std::string query = rp::canonicalQuery(text);
  FUZZ_CHECK(rp::canonicalQuery(query) == query);

  // The same bytes as a request path.
  rp::RequestValues values = rp::RequestFromHTTP({.Method = "GET", .EscapedPath = text}, "");
  rp::RequestValues again = rp::RequestFromHTTP({.Method = "GET", .EscapedPath = values.Path}, "");
  FUZZ_CHECK(again.Path == values.Path);

  std::string token = rp::tokenHash(text);
  FUZZ_CHECK(token.empty() || token.size() == 43);
  return 0;
}
