# Writes build_info.h from the checkout's current commit and the time of the build. Run at every
# build, so that a commit made after configuring is what the next build reports; the header is
# rewritten only when its content changes, so an unchanged commit rebuilds nothing.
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
# The time of the build. A build of the commit this header already names keeps its time, so that
# rebuilding an unchanged checkout rebuilds nothing; building another commit takes the time anew.
set(CORVANLINK_BUILD_DATE "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous MATCHES "CORVANLINK_BUILD_COMMIT \"${CORVANLINK_COMMIT}\""
     AND previous MATCHES "CORVANLINK_BUILD_DATE \"([0-9T:Z-]+)\"")
    set(CORVANLINK_BUILD_DATE "${CMAKE_MATCH_1}")
  endif()
endif()
if(CORVANLINK_BUILD_DATE STREQUAL "")
  string(TIMESTAMP CORVANLINK_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
