#pragma once

// Turning a handler's BufferedResponse into what goes on the wire. Internal to the transport.

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace corvanlink::http::internal {

// The status sent for what the handler wrote: anything outside 200..999 becomes 500, since a
// buffered answer cannot be informational.
int WireStatus(int status);
// "OK", "Not Found", ...; "status code N" for codes without a name.
std::string ReasonPhrase(int status);
// May this status carry a body (not 1xx, 204, 304)?
bool StatusAllowsBody(int status);
// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), cached per second.
std::string_view HttpDate();

bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);
// Fields that describe the connection rather than the message; never sent on HTTP/2, and
// decided by the transport itself on HTTP/1.x.
bool IsConnectionSpecific(std::string_view name);

// The status line and header block of an HTTP/1.x answer (ending in the empty line).
// content_length < 0 leaves the Content-Length field out.
std::string FormatHttp1Head(const BufferedResponse& r, int status, int request_minor,
                            bool keep_alive, int64_t content_length);

// A complete HTTP/1.1 answer that the transport sends itself (400, 431, 505, ...), closing.
std::string FormatHttp1Error(int status);

}  // namespace corvanlink::http::internal
