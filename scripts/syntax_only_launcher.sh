#!/usr/bin/env bash
# Compiler launcher of scripts/clang_check.sh: a source is checked for syntax only, a fraction
# of the cost of generating its code, unless it switches instruction sets (clang checks the
# intrinsics used under such a switch only while generating code) or builds a precompiled
# header. The object a syntax check leaves is empty, so the check links nothing: as the linker
# launcher it only leaves the program's file, for the targets whose objects wait on it.
set -euo pipefail
src="" obj=""
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  case ${args[i]} in
    -c) src=${args[i + 1]} ;;
    -o) obj=${args[i + 1]} ;;
  esac
done
if [ -z "$src" ] && [ -n "$obj" ]; then
  : >"$obj"
  exit 0
fi
if [ -z "$src" ] || [ -z "$obj" ] || [[ $src == *cmake_pch* ]]; then
  exec "$@"
fi
files=("$src")
# A unity source of the build is the list of its folder's sources.
if [[ $src == */Unity/unity_* ]]; then
  while IFS= read -r f; do files+=("$f"); done < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$src")
fi
if grep -qE '#pragma[[:space:]]+(GCC[[:space:]]+target|clang[[:space:]]+attribute.*target)|__attribute__\(\(target' "${files[@]}"; then
  exec "$@"
fi
"$@" -fsyntax-only
: >"$obj"
