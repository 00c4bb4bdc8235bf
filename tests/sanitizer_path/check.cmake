# Whether a translation unit built with a sanitizer flag, and only such a one, takes the
# sanitizer path of velora/core/forced_inlining.inc: a project that builds the library with
# its own -fsanitize flags sets no option of ours, and the forced kernels under a sanitizer
# do not finish compiling with clang. Checks each case by compiling probe.cpp for syntax only,
# a fraction of a second each.
#
#   cmake -DCXX=<C++ compiler> -DSOURCE_DIR=<source tree> -P check.cmake
foreach(var CXX SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "sanitizer path check: -D${var}=... is required")
  endif()
endforeach()

# "<expected>:<flags>"
set(cases "0:" "0:-O2" "1:-fsanitize=address" "1:-fsanitize=address,undefined")
execute_process(COMMAND ${CXX} --version OUTPUT_VARIABLE version ERROR_QUIET)
if(version MATCHES "clang")
  # GCC names no macro for its undefined-behaviour sanitizer alone (and compiles the forced
  # kernels under it in reasonable time); clang's pointer checks are the ones that stall it.
  list(APPEND cases "1:-fsanitize=undefined" "1:-fsanitize=pointer-overflow")
endif()

set(failed 0)
list(LENGTH cases total)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([01]):(.*)$" matched "${case}")
  set(expected ${CMAKE_MATCH_1})
  separate_arguments(flags UNIX_COMMAND "${CMAKE_MATCH_2}")
  execute_process(
    COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror ${flags} -DEXPECTED=${expected} -I${SOURCE_DIR} -fsyntax-only
            ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    math(EXPR failed "${failed} + 1")
    message("sanitizer path check: FAILED with flags '${CMAKE_MATCH_2}' (expected ${expected})\n${out}")
  endif()
endforeach()
math(EXPR passed "${total} - ${failed}")
message("sanitizer path check (${CXX}): ${passed} passed, ${failed} failed")
if(failed GREATER 0)
  message(FATAL_ERROR "sanitizer path check failed")
endif()
