# Sources are found by glob so that adding a module is adding its files:
# X.cpp joins the library of its folder, X_test.cpp joins that folder's test program.
# The options every target of the project compiles with.
function(velora_warnings target)
  # Designated initialisers of option structs leave fields out on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  # No fused multiply-add contraction: results must not change with the compiler or the
  # target's instruction set (clang contracts by default, gcc does where FMA is enabled).
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# velora_sources(<out-var> <dir>...): library sources of the folders, tests excluded.
function(velora_sources out)
  set(all "")
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND all ${found})
  endforeach()
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# velora_tests(<out-var> <dir>...): the *_test.cpp files of the folders.
function(velora_tests out)
  set(all "")
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*_test.cpp")
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
