# Within a listed folder, sources are found by glob: X.cpp joins the library of its folder,
# X_test.cpp joins that folder's test program.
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

# velora_module_files(<base> MODULES <folder>... [HEADER_ONLY <folder>...])
# The package's module folders: <base>/X.hpp is module X's public header and <base>/X/ holds
# the rest of it. Sets, in the caller's scope, VELORA_MODULE_DIRS (the folders, full paths),
# VELORA_MODULE_SOURCES (their library sources), VELORA_MODULE_TEST_SUPPORT (their
# test-only headers, any *test*.hpp). The layout is checked so that no module can drop out of
# the library unnoticed: every folder under <base> (but core/) is a listed module folder or
# holds some; every listed folder exists and holds a library source unless HEADER_ONLY; no
# source, test or internal or test-only header stands beside the public headers.
function(velora_module_files base)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MODULES;HEADER_ONLY")
  set(listed ${arg_MODULES} ${arg_HEADER_ONLY})
  set(dirs "")
  set(sources "")
  set(support "")
  foreach(m IN LISTS listed)
    set(dir ${base}/${m})
    if(NOT IS_DIRECTORY ${dir})
      message(FATAL_ERROR "module folder ${dir} is listed but does not exist")
    endif()
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
    if(NOT found AND NOT m IN_LIST arg_HEADER_ONLY)
      message(FATAL_ERROR "module folder ${dir} holds no library source (X.cpp); "
                          "list it under HEADER_ONLY if its module is headers alone")
    endif()
    file(GLOB helpers CONFIGURE_DEPENDS ${dir}/*test*.hpp)
    if(EXISTS ${dir}/test_support.hpp)
      # A quoted include looks in the includer's folder first: this one would hide the
      # shared fixtures (tests/support/test_support.hpp) from every test beside it.
      message(FATAL_ERROR "${dir}/test_support.hpp hides tests/support/test_support.hpp: name it otherwise")
    endif()
    list(APPEND dirs ${dir})
    list(APPEND sources ${found})
    list(APPEND support ${helpers})
  endforeach()
  # Every folder is listed or is a package folder of listed ones (radar_selectors/).
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${base} ${base}/*)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^core(/|$)" OR NOT IS_DIRECTORY ${base}/${entry})
      continue()
    endif()
    set(known FALSE)
    foreach(m IN LISTS listed)
      if(m STREQUAL entry OR m MATCHES "^${entry}/")
        set(known TRUE)
      endif()
    endforeach()
    if(NOT known)
      message(FATAL_ERROR "folder ${base}/${entry} is not a listed module folder: "
                          "add it to the module list of ${base}/CMakeLists.txt")
    endif()
  endforeach()
  # Beside the public headers stand only public headers (and this build file).
  set(package_dirs ${base})
  foreach(m IN LISTS listed)
    get_filename_component(parent ${m} DIRECTORY)
    if(parent)
      list(APPEND package_dirs ${base}/${parent})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES package_dirs)
  foreach(dir IN LISTS package_dirs)
    file(GLOB files LIST_DIRECTORIES false ${dir}/*)
    foreach(f IN LISTS files)
      get_filename_component(name ${f} NAME)
      if(name STREQUAL "CMakeLists.txt")
        continue()
      endif()
      if(NOT name MATCHES "\\.hpp$" OR name MATCHES "internal|test")
        message(FATAL_ERROR "${f} stands among the public headers: sources, tests, internal and "
                            "test-only headers belong in their module folder (${dir}/<module>/)")
      endif()
    endforeach()
  endforeach()
  set(VELORA_MODULE_DIRS ${dirs} PARENT_SCOPE)
  set(VELORA_MODULE_SOURCES ${sources} PARENT_SCOPE)
  set(VELORA_MODULE_TEST_SUPPORT ${support} PARENT_SCOPE)
endfunction()

# velora_unity(<target> [FAMILIES <base> <family>...]): the target's sources compile as one
# translation unit per family of module folders, or per source folder where no family is
# named. Most of the build's time is spent instantiating the same templates (the JSON value,
# frames, the test framework) and generating their code again in every unit: a family of
# modules that share them compiles in about half the time its folders take one by one. A
# family is "<name>:<folder>,<folder>..." with folders relative to <base>. A source with
# options of its own (compile options or definitions) still compiles alone.
function(velora_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FAMILIES")
  if(arg_FAMILIES)
    list(POP_FRONT arg_FAMILIES base)
  endif()
  foreach(family IN LISTS arg_FAMILIES)
    if(NOT family MATCHES "^([A-Za-z0-9_]+):(.+)$")
      message(FATAL_ERROR "velora_unity: family '${family}' is not <name>:<folder>,<folder>...")
    endif()
    set(name ${CMAKE_MATCH_1})
    string(REPLACE "," ";" folders "${CMAKE_MATCH_2}")
    foreach(folder IN LISTS folders)
      if(NOT IS_DIRECTORY ${base}/${folder})
        message(FATAL_ERROR "velora_unity: family ${name} names ${base}/${folder}, no folder")
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${base}/${folder})
      string(MAKE_C_IDENTIFIER "${rel}" key)
      set(family_of_${key} ${name})
    endforeach()
  endforeach()
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|c)$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE)
    get_filename_component(dir ${path} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${rel}" group)
    if(DEFINED family_of_${group})
      set(group ${family_of_${group}})
    endif()
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC warns of a type from a file-local namespace used by a type of another source's file;
  # in a unit of several sources every source but the first is such an "other" file.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
