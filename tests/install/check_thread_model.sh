#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# The Windows configure refuses a mingw-w64 compiler of the win32 thread
# model, and its message names the package to install.
#   check_thread_model.sh SOURCE_DIR
set -euo pipefail
source=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/toolchain.cmake" <<TOOLCHAIN
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER $here/win32-flavour-g++)
TOOLCHAIN
if output=$(cmake -S "$source" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
    -DNIMBREL_BUILD_TESTS=OFF 2>&1); then
  echo "a compiler of the win32 thread model was accepted"
  exit 1
fi
# CMake wraps a long message at spaces, where the source path's length says.
message=$(echo "$output" | tr -s ' \n' ' ')
echo "$message" | grep -q "win32' thread model" || { echo "$output"; exit 1; }
echo "$message" | grep -q "g++-mingw-w64-x86-64-posix" || { echo "$output"; exit 1; }
echo "refused, naming g++-mingw-w64-x86-64-posix"
