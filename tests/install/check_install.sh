#!/usr/bin/env bash
# Installs the built library to a temporary prefix, then builds and runs a
# small consumer through find_package and another through pkg-config.
#   check_install.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for link in libnimbrel.so libnimbrel.so.1; do
  [ -L "$prefix/lib/$link" ] || { echo "missing link lib/$link"; exit 1; }
done
[ -f "$prefix/include/nimbrel/nimbrel.h" ] || { echo "missing header"; exit 1; }

expected="[0] installed found"

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
[ "$("$work/cmake/consumer")" = "$expected" ] || { echo "find_package consumer printed the wrong text"; exit 1; }

cp "$here/consumer/main.cpp" "$here/consumer/Makefile" "$work/"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$work" consumer
[ "$("$work/consumer")" = "$expected" ] || { echo "pkg-config consumer printed the wrong text"; exit 1; }

echo "installed, found by find_package and by pkg-config"
