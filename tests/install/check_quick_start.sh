#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# The README's first command on a machine with nothing but a compiler and
# CMake: GoogleTest and spdlog are hidden from the configure, which must then
# leave the tests out with a message, pick an optimised build by itself, and
# build the library and the demo, which must run. Then the same command where
# GoogleTest is there: it must still build nothing but the library and the
# demo.
#   check_quick_start.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/nested_build_jobs.sh"
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

configure=$(cmake -S "$source" -B "$work/build" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON 2>&1)
echo "$configure" | grep -q "GoogleTest not found: the tests are not built" ||
  { echo "no word on the tests left out:"; echo "$configure"; exit 1; }
grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$work/build/CMakeCache.txt" || { echo "not a release build"; exit 1; }
grep -qx "NIMBREL_BUILD_TESTS:BOOL=OFF" "$work/build/CMakeCache.txt" || { echo "tests configured anyway"; exit 1; }
cmake --build "$work/build" --target nimbrel_demo -j "$jobs" >/dev/null
"$work/build/examples/nimbrel_demo" | grep -q "Scratch buffers of the main thread" || { echo "the demo did not run"; exit 1; }

# And where GoogleTest is installed, the same command builds no test.
cmake -S "$source" -B "$work/full" >/dev/null
cmake --build "$work/full" --target nimbrel_demo -j "$jobs" >/dev/null
"$work/full/examples/nimbrel_demo" >/dev/null || { echo "the demo did not run"; exit 1; }
if [ -n "$(find "$work/full/tests" -name '*.o' -print -quit)" ]; then
  echo "the quick start built tests"
  exit 1
fi
echo "configured without GoogleTest as a release build; the library and the demo built and ran, and with GoogleTest no test was built"
