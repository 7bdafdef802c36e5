# Runs build_info.cmake on a throw-away repository whose commit is dated 2001: the header's date
# is the time of the build, kept while the commit stays the same, taken anew for another commit.
# In: SCRIPT, TEMPLATE, WORK.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/repo")
set(git git -c user.name=test -c user.email=test@example.com -c commit.gpgsign=false)
execute_process(COMMAND ${git} init -q WORKING_DIRECTORY "${WORK}/repo" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git init failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env GIT_COMMITTER_DATE=2001-01-01T00:00:00Z
          GIT_AUTHOR_DATE=2001-01-01T00:00:00Z ${git} commit -q --allow-empty -m old
  WORKING_DIRECTORY "${WORK}/repo" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git commit failed")
endif()
set(header "${WORK}/build_info.h")

function(build expect_kept)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/repo -DTEMPLATE=${TEMPLATE} -DOUTPUT=${header}
            -DCORVANLINK_VERSION=v0 -P ${SCRIPT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build_info.cmake failed")
  endif()
  file(READ "${header}" text)
  if(NOT text MATCHES "CORVANLINK_BUILD_DATE \"([^\"]*)\"")
    message(FATAL_ERROR "no date in:\n${text}")
  endif()
  set(date "${CMAKE_MATCH_1}")
  if(expect_kept AND NOT date STREQUAL "2000-01-01T00:00:00Z")
    message(FATAL_ERROR "the date of the same commit's build was not kept: ${date}")
  endif()
  if(NOT expect_kept AND date MATCHES "^200[01]-")
    message(FATAL_ERROR "the date is not the time of the build: ${date}")
  endif()
endfunction()

build(FALSE)  # the commit's own 2001 date is not the build's
file(READ "${header}" text)
string(REGEX REPLACE "BUILD_DATE \"[^\"]*\"" "BUILD_DATE \"2000-01-01T00:00:00Z\"" text "${text}")
file(WRITE "${header}" "${text}")
build(TRUE)  # the same commit again
string(REGEX REPLACE "BUILD_COMMIT \"[^\"]*\"" "BUILD_COMMIT \"ffffffff\"" text "${text}")
file(WRITE "${header}" "${text}")
build(FALSE)  # another commit
file(REMOVE_RECURSE "${WORK}")
