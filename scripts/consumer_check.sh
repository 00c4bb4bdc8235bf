#!/usr/bin/env bash
# The README's promise, checked as a new user meets it: a project of its own with the README's
# program as main, (1) configured with the source tree beside it (add_subdirectory) and the
# program compiled against the tree's targets, and (2) built against an install of ./build (or
# $BUILD_DIR) into a temporary prefix (find_package), linked and run: it must print the
# README's line, and the installed libraries must read the installed data, and a program
# that includes velora/grid.hpp alone must read the plan it returns; and (3) every installed
# header compiled alone against that install (a translation unit that includes it and
# nothing else, syntax only), so that none leans on a header the user did not include or on
# one that is not installed; a header that names Value must also let that unit read one, as
# its user reads what its operations return. Way (1) stops short
# of rebuilding the libraries a second time: the suite has just built them from this same tree
# and CMake code, and example_tests run a program linked to them.
# Prints one pass/fail line per way and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=$(realpath "${BUILD_DIR:-build}")
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# The line the README says the program prints: the code span after "it prints".
expected=$(grep -A1 'it prints$' README.md | sed -n '2s/^`\(.*\)` on the bundled sample.*$/\1/p')
if [ -z "$expected" ]; then
  echo "consumer check: FAILED, README.md no longer says what the program prints"
  exit 1
fi

work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
failed=0

# configure_and_build <project dir> <target> [cmake arguments...]
configure_and_build() {
  local dir=$1 target=$2
  shift 2
  cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$dir/log" 2>&1 &&
    cmake --build "$dir/build" --parallel "$jobs" --target "$target" >>"$dir/log" 2>&1
}

# run_readme_program <way> <project dir>: the program's output against the README's line.
run_readme_program() {
  local way=$1 dir=$2 got
  if ! got=$(env -u QFEED_DATA_DIR "$dir/build/my_research"); then
    echo "consumer check ($way): FAILED, the program exited with an error"
    failed=1
  elif [ "$got" != "$expected" ]; then
    echo "consumer check ($way): FAILED"
    echo "  expected: $expected"
    echo "  got:      $got"
    failed=1
  else
    echo "consumer check ($way): passed"
  fi
}

# 1. The source tree beside the project, the README's CMake lines verbatim.
src=$work/with-source
mkdir -p "$src"
ln -s "$root" "$src/velora"
cp examples/readme_example.cpp "$src/main.cpp"
cat >"$src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(my_research CXX)
add_subdirectory(velora)
add_executable(my_research main.cpp)
target_link_libraries(my_research PRIVATE velora::velora)
CMAKE
if configure_and_build "$src" CMakeFiles/my_research.dir/main.cpp.o; then
  echo "consumer check (source tree): passed (configured, program compiled)"
else
  echo "consumer check (source tree): FAILED to configure or compile; the log follows"
  tail -n 40 "$src/log"
  failed=1
fi

# 2. Installed into a temporary prefix, found with find_package. A second program prints
# where the installed libraries look for their data.
prefix=$work/prefix
inst=$work/installed
mkdir -p "$inst"
cp examples/readme_example.cpp "$inst/main.cpp"
cat >"$inst/data_dirs.cpp" <<'CPP'
#include <iostream>

#include "qfeed/provider.hpp"
#include "velora/universe_loader.hpp"

int main() {
  std::cout << velora::universe_loader::REPO_ROOT().string() << "\n"
            << qfeed::default_data_dir().string() << "\n";
}
CPP
# A third reads a module's result with that module's header alone: ten bars are too few for a
# grid, so the plan is refused, with its state and all fifteen keys.
cat >"$inst/grid_plan.cpp" <<'CPP'
#include <iostream>
#include <string>
#include <vector>

#include "velora/grid.hpp"

int main() {
  const std::vector<double> close(10, 1.0), high(10, 1.02), low(10, 0.98), volume(10, 1e6);
  const velora::Frame bars(velora::Index::range(10),
                           {{"open", close}, {"high", high}, {"low", low}, {"close", close}, {"volume", volume}});
  const velora::Value plan = velora::grid::build_grid_plan(bars, "510300");
  std::cout << plan["state"].get<std::string>() << " " << plan.size() << "\n";
}
CPP
cat >"$inst/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(my_research CXX)
find_package(velora CONFIG REQUIRED)
add_executable(my_research main.cpp)
target_link_libraries(my_research PRIVATE velora::velora)
add_executable(data_dirs data_dirs.cpp)
target_link_libraries(data_dirs PRIVATE velora::velora)
add_executable(grid_plan grid_plan.cpp)
target_link_libraries(grid_plan PRIVATE velora::velora)
# One translation unit per installed header (headers/*.cpp, written by step 3), checked for
# syntax only: no object is made, so the check costs the parse alone.
file(GLOB header_checks ${CMAKE_SOURCE_DIR}/headers/*.cpp)
if(header_checks)
  add_library(header_check OBJECT EXCLUDE_FROM_ALL ${header_checks})
  target_link_libraries(header_check PRIVATE velora::velora)
  target_compile_options(header_check PRIVATE -fsyntax-only)
endif()
CMAKE
if ! cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
  echo "consumer check (installed): FAILED to install $build_dir; the log follows"
  tail -n 40 "$work/install.log"
  failed=1
elif ! configure_and_build "$inst" all -DCMAKE_PREFIX_PATH="$prefix"; then
  echo "consumer check (installed): FAILED to build; the log follows"
  tail -n 40 "$inst/log"
  failed=1
else
  run_readme_program "installed" "$inst"
  dirs=$(env -u QFEED_DATA_DIR "$inst/build/data_dirs") || dirs="(the program exited with an error)"
  want=$(printf '%s\n%s' "$prefix/share/velora" "$prefix/share/velora/data/sample")
  if [ "$dirs" = "$want" ]; then
    echo "consumer check (installed data): passed"
  else
    echo "consumer check (installed data): FAILED, the installed libraries read"
    echo "$dirs" | sed 's/^/  /'
    failed=1
  fi
  plan=$(env -u QFEED_DATA_DIR "$inst/build/grid_plan") || plan="(the program exited with an error)"
  if [ "$plan" = "NO_SETUP 15" ]; then
    echo "consumer check (a result read with its header alone): passed"
  else
    echo "consumer check (a result read with its header alone): FAILED, velora/grid.hpp's plan read"
    echo "  expected: NO_SETUP 15"
    echo "  got:      $plan"
    failed=1
  fi
fi

# 3. Every installed header alone. The .inc files are pieces of a header, not headers. A header
# whose declarations (comments aside) name Value hands one out or takes one: its unit also
# reads a Value, which needs the complete type. value_fwd.hpp is the forward declaration
# itself, there for headers that only pass values along.
if [ -d "$prefix/include" ]; then
  mkdir -p "$inst/headers"
  count=0
  readers=0
  while IFS= read -r header; do
    unit="$inst/headers/$(printf '%s' "$header" | tr '/' '@').cpp"
    printf '#include "%s"\n' "$header" >"$unit"
    if [ "$header" != velora/core/value_fwd.hpp ] && sed 's|//.*||' "$prefix/include/$header" | grep -qw 'Value'; then
      printf 'inline void read_value(const velora::Value& v) { (void)v.dump(); }\n' >>"$unit"
      readers=$((readers + 1))
    fi
    count=$((count + 1))
  done < <(cd "$prefix/include" && find . -type f \( -name '*.hpp' -o -name '*.h' \) | sed 's|^\./||' | sort)
  if [ "$count" -eq 0 ]; then
    echo "consumer check (headers alone): FAILED, no header was installed"
    failed=1
  elif cmake -S "$inst" -B "$inst/build" >>"$inst/log" 2>&1 &&
    cmake --build "$inst/build" --parallel "$jobs" --target header_check -- -k 0 >"$work/headers.log" 2>&1; then
    echo "consumer check (headers alone): passed ($count installed headers, $readers of them read a Value)"
  else
    echo "consumer check (headers alone): FAILED; these installed headers do not compile alone (or do not let their unit read a Value):"
    grep '^FAILED:' "$work/headers.log" | grep -o 'headers/[^ ]*\.cpp\.o' | sed 's|^headers/||; s|\.cpp\.o$||; s|@|/|g; s|^|  |' | sort -u
    grep -m 10 ': error:' "$work/headers.log" | sed 's/^/    /'
    failed=1
  fi
fi

exit "$failed"
