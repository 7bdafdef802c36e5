# Writes build_info.h from the checkout's current commit. Run at every build, so that a commit
# made after configuring is what the next build reports; the header is rewritten only when its
# content changes, so an unchanged commit rebuilds nothing.
# In: SOURCE_DIR, TEMPLATE, OUTPUT, CORVANLINK_VERSION.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE full
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(full MATCHES "^[0-9a-f]+$")
  # Always eight digits, even where git's own abbreviation would need more to be unique.
  string(SUBSTRING "${full}" 0 8 CORVANLINK_COMMIT)
else()
  set(CORVANLINK_COMMIT "00000000")
endif()
# The commit's time when git knows it, so that rebuilding an unchanged checkout rebuilds nothing;
# otherwise the time of this build.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
          git log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE CORVANLINK_BUILD_DATE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT CORVANLINK_BUILD_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+T[0-9:]+Z$")
  string(TIMESTAMP CORVANLINK_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
