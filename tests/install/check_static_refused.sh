#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# A request for a static library stops configure with a message that says
# why; a parent project's own BUILD_SHARED_LIBS=OFF does not stop it, and
# the library it takes in is the shared one.
#   check_static_refused.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if cmake -S "$source" -B "$work/static" --preset library -DBUILD_SHARED_LIBS=OFF >"$work/static.log" 2>&1; then
  echo "configure went on with BUILD_SHARED_LIBS=OFF"
  exit 1
fi
grep -q "shared library only" "$work/static.log" || { echo "no reason given:"; cat "$work/static.log"; exit 1; }

mkdir "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(Parent LANGUAGES CXX)
set(BUILD_SHARED_LIBS OFF)
add_subdirectory("$source" nimbrel)
get_target_property(type Nimbrel::nimbrel TYPE)
message(STATUS "nimbrel is a \${type}")
CMAKE
cmake -S "$work/parent" -B "$work/parent-build" -DNIMBREL_BUILD_TESTS=OFF >"$work/parent.log" 2>&1 ||
  { echo "a parent with BUILD_SHARED_LIBS=OFF could not take the library in:"; cat "$work/parent.log"; exit 1; }
grep -q "nimbrel is a SHARED_LIBRARY" "$work/parent.log" || { echo "not shared:"; cat "$work/parent.log"; exit 1; }
echo "static refused with its reason; a parent's BUILD_SHARED_LIBS=OFF leaves the library shared"
