/*
 * Joins the three build constants, taken from the build-info macros, into one line: the version,
 * then commit= and date= fields.
 */
#include "platform/version/version.h"

#include "platform/version/build_info.h"

namespace corvanlink::version {

const std::string_view kVersion = CORVANLINK_BUILD_VERSION;
const std::string_view kCommit = CORVANLINK_BUILD_COMMIT;
const std::string_view kDate = CORVANLINK_BUILD_DATE;

std::string String() {
  std::string out(kVersion);
  out += " commit=";
  out += kCommit;
  out += " date=";
  out += kDate;
  return out;
}

}  // namespace corvanlink::version
