#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Installs the Windows build to a temporary prefix, then cross-builds a
# consumer of the installed package with the installed toolchain file and
# with a plain one of the user's own, finding the package through
# CMAKE_PREFIX_PATH alone, and runs each under Wine with nothing copied by
# hand: CMake's $<TARGET_RUNTIME_DLLS:...> puts all four DLLs beside it.
#   check_windows_install.sh BUILD_DIR WINE
set -euo pipefail
build=$1
wine=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/share/doc/nimbrel/LICENSE" ] || { echo "the licence is not installed"; exit 1; }
[ -f "$prefix/include/nimbrel/version.h" ] || { echo "the version header is not installed"; exit 1; }
expected="[0] installed found"
dlls="libnimbrel.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll"

for toolchain in "$prefix/lib/cmake/Nimbrel/mingw-w64-x86_64.cmake" "$here/windows_consumer/plain-toolchain.cmake"; do
  out=$work/$(basename "$toolchain" .cmake)
  cmake -S "$here/windows_consumer" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$out" >/dev/null
  for dll in $dlls; do
    [ -f "$out/$dll" ] || { echo "$dll was not put beside the program ($toolchain)"; exit 1; }
  done
  printed=$("$wine" "$out/consumer.exe" | tr -d '\r')
  [ "$printed" = "$expected" ] || { echo "the consumer printed '$printed' ($toolchain)"; exit 1; }
done
echo "installed, found through CMAKE_PREFIX_PATH with both toolchains, DLLs in place, runs under Wine"
