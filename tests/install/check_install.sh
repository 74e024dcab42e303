#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Installs the built library to a temporary prefix, then builds and runs a
# small consumer through find_package and another through pkg-config; and
# builds one that takes the source tree in with add_subdirectory.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/nested_build_jobs.sh"
build=$1
source=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
source "$here/pkg_config_flags.sh"
libdir=$(cache CMAKE_INSTALL_LIBDIR)

cmake --install "$build" --prefix "$prefix" >/dev/null
for link in libnimbrel.so libnimbrel.so.1; do
  [ -L "$prefix/$libdir/$link" ] || { echo "missing link $libdir/$link"; exit 1; }
done
[ -L "$prefix/$libdir/libnimbrel-thread-end.so.1" ] || { echo "missing the thread-end entry"; exit 1; }
for file in include/nimbrel/nimbrel.h include/nimbrel/version.h share/doc/nimbrel/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "missing $file"; exit 1; }
done

expected="[0] installed found"

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
[ "$("$work/cmake/consumer")" = "$expected" ] || { echo "find_package consumer printed the wrong text"; exit 1; }

cp "$here/consumer/main.cpp" "$here/consumer/Makefile" "$work/"
# Installed elsewhere than configured, as here, and then moved, as packagers
# move installed trees: nimbrel.pc names where the files are now.
moved=$work/moved/elsewhere
mkdir -p "$(dirname "$moved")"
mv "$prefix" "$moved"
flags=$(pkg_config_flags "$moved/$libdir/pkgconfig")
wanted="-I$moved/include -L$moved/$libdir -lnimbrel"
[ "$flags" = "$wanted" ] || { echo "nimbrel.pc gives '$flags', expected '$wanted'"; exit 1; }
PKG_CONFIG_PATH="$moved/$libdir/pkgconfig" make -s -C "$work" consumer
[ "$("$work/consumer")" = "$expected" ] || { echo "pkg-config consumer printed the wrong text"; exit 1; }

# Taken in as a subproject, the library installs with the application what
# it needs to run, and nothing else; the installed program runs from its
# prefix with nothing in LD_LIBRARY_PATH.
installs_and_runs() {
  local build=$1 how=$2 app=$work/app-$2
  cmake --install "$build" --prefix "$app" >/dev/null
  [ "$(env -u LD_LIBRARY_PATH "$app/bin/consumer")" = "$expected" ] ||
    { echo "the $how consumer, installed, did not run as it should"; exit 1; }
  [ ! -e "$app/include" ] && [ ! -e "$app/$libdir/cmake" ] && [ ! -e "$app/$libdir/libnimbrel.so" ] ||
    { echo "the $how consumer's install has the library's development files"; exit 1; }
}

cmake -S "$here/subproject" -B "$work/sub" -DNIMBREL_SOURCE_DIR="$source" >/dev/null
cmake --build "$work/sub" -j "$jobs" >/dev/null
[ "$("$work/sub/consumer")" = "$expected" ] || { echo "add_subdirectory consumer printed the wrong text"; exit 1; }
[ ! -e "$work/sub/nimbrel/tests" ] || { echo "a parent project got the tests too"; exit 1; }
installs_and_runs "$work/sub" add_subdirectory

# FetchContent, from a clone of the source tree's commit, where the source
# tree is a checkout of its own: an unpacked release tarball inside another
# checkout (as dist/ of a clone) is no repository, whatever git finds above.
toplevel=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$toplevel" ] && [ "$(cd "$toplevel" && pwd -P)" = "$(cd "$source" && pwd -P)" ] &&
  git -C "$source" rev-parse --verify -q HEAD >/dev/null; then
  git clone -q "$source" "$work/clone"
  cmake -S "$here/subproject" -B "$work/fetched" -DNIMBREL_GIT_REPOSITORY="$work/clone" \
    -DNIMBREL_GIT_TAG="$(git -C "$work/clone" rev-parse HEAD)" >/dev/null
  cmake --build "$work/fetched" -j "$jobs" >/dev/null
  installs_and_runs "$work/fetched" FetchContent
  fetched=", and with FetchContent"
else
  fetched=" (not with FetchContent: the source tree is no git checkout of its own)"
fi

echo "installed, found by find_package and by pkg-config (also once moved), built with add_subdirectory${fetched}, each installing with its application"
