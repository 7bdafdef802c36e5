# Checks that an example environment file names exactly the variables that the configuration code
# reads: every CORVANLINK_ name in the code must appear as an assignment ("NAME=" or "#NAME="
# at the start of a line), and the example must assign no name the code does not know.
#
#   cmake -DSOURCES="a.cpp;b.cpp" -DEXAMPLE=file.env.example -P check_env_example.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCES OR NOT EXAMPLE)
  message(FATAL_ERROR "usage: cmake -DSOURCES=<code files> -DEXAMPLE=<env file> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()

set(read_by_code)
foreach(source IN LISTS SOURCES)
  file(READ "${source}" code)
  string(REGEX MATCHALL "CORVANLINK_[A-Z0-9_]*[A-Z0-9]" names "${code}")
  list(APPEND read_by_code ${names})
endforeach()
list(REMOVE_DUPLICATES read_by_code)
list(SORT read_by_code)
if(NOT read_by_code)
  message(FATAL_ERROR "no CORVANLINK_ variable found in ${SOURCES}")
endif()

file(STRINGS "${EXAMPLE}" lines)
set(in_example)
foreach(line IN LISTS lines)
  if(line MATCHES "^#?(CORVANLINK_[A-Z0-9_]+)=")
    list(APPEND in_example "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(missing)
foreach(name IN LISTS read_by_code)
  if(NOT name IN_LIST in_example)
    list(APPEND missing "${name}")
  endif()
endforeach()
set(unknown)
foreach(name IN LISTS in_example)
  if(NOT name IN_LIST read_by_code)
    list(APPEND unknown "${name}")
  endif()
endforeach()

if(missing OR unknown)
  list(JOIN missing " " missing_text)
  list(JOIN unknown " " unknown_text)
  message(FATAL_ERROR "${EXAMPLE}:\n  missing: ${missing_text}\n  not read by the code: ${unknown_text}")
endif()
list(LENGTH read_by_code count)
message(STATUS "${EXAMPLE} names all ${count} variables")
