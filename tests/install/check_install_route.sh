#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# The README's install route: the `library` preset builds the library and
# nothing else (no test, no example), where GoogleTest is installed too; the
# installed nimbrel.pc names where the files are, whether the prefix was
# given at configure time or to `cmake --install --prefix`.
#   check_install_route.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/nested_build_jobs.sh"
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/pkg_config_flags.sh"
flags_of() { pkg_config_flags "$1/lib/pkgconfig"; }
expect_flags() {
  local wanted="-I$1/include -L$1/lib -lnimbrel"
  [ "$(flags_of "$1")" = "$wanted" ] || { echo "$2: nimbrel.pc gives '$(flags_of "$1")', expected '$wanted'"; exit 1; }
}

cmake -S "$source" -B "$work/build" --preset library -DCMAKE_INSTALL_PREFIX="$work/configured" \
  -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$work/build" -j "$jobs" >"$work/build.log"
compiles=$(grep -c 'Building CXX object' "$work/build.log")
if grep 'Building CXX object' "$work/build.log" | grep -qv 'CMakeFiles/nimbrel\(_thread_end\)\?\.dir/'; then
  echo "the install route built more than the library:"
  grep 'Building CXX object' "$work/build.log" | grep -v 'CMakeFiles/nimbrel\(_thread_end\)\?\.dir/'
  exit 1
fi

cmake --install "$work/build" >/dev/null
expect_flags "$work/configured" "prefix given at configure time"
cmake --install "$work/build" --prefix "$work/elsewhere" >/dev/null
expect_flags "$work/elsewhere" "prefix given at install time"
echo "the library alone: $compiles compiles; nimbrel.pc right for either way of giving the prefix"
