# Helpers that keep each package's CMakeLists.txt to a few lines.

set(CORVANLINK_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND CORVANLINK_WARNINGS -Wthread-safety)
endif()

# corvanlink_add_packages(dir): adds dir itself when it holds a CMakeLists.txt, else every
# direct subdirectory that does.
function(corvanlink_add_packages dir)
  set(root "${PROJECT_SOURCE_DIR}/${dir}")
  if(EXISTS "${root}/CMakeLists.txt")
    add_subdirectory("${root}")
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true "${root}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# corvanlink_library(name SOURCES ... DEPS ...): a static library with the project's warnings;
# its include root is the repository root, so headers are included as "platform/errors.h".
function(corvanlink_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${CORVANLINK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# corvanlink_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary registered with
# CTest; tests carry the label "unit" unless told otherwise.
function(corvanlink_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANLINK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# corvanlink_program(name SOURCES ... DEPS ...): an executable placed in the build's bin/.
function(corvanlink_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANLINK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
endfunction()

include(GoogleTest)
