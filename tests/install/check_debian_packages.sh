#!/usr/bin/env bash
# Makes the Debian packages with cpack, checks their metadata and contents,
# unpacks them into a temporary tree (nothing is installed into the system),
# and builds and runs a consumer against that tree through find_package and
# through pkg-config.
#   check_debian_packages.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
architecture=$(dpkg --print-architecture)
runtime=$work/packages/libnimbrel1_${version}_${architecture}.deb
development=$work/packages/libnimbrel-dev_${version}_${architecture}.deb

field() { dpkg-deb -f "$1" "$2"; }
expect() {
  [ "$2" = "$3" ] || { echo "$1: '$2', expected '$3'"; exit 1; }
}
expect "runtime package" "$(field "$runtime" Package)" libnimbrel1
expect "-dev package" "$(field "$development" Package)" libnimbrel-dev
for deb in "$runtime" "$development"; do
  expect "$(basename "$deb") version" "$(field "$deb" Version)" "$version"
  expect "$(basename "$deb") architecture" "$(field "$deb" Architecture)" "$architecture"
done
expect "-dev dependency" "$(field "$development" Depends)" "libnimbrel1 (= $version)"
for needed in libc6 libstdc++6 libgcc-s1; do
  field "$runtime" Depends | grep -q "$needed" || { echo "the runtime package does not depend on $needed"; exit 1; }
done

contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
expect "runtime contents" "$(contents "$runtime" | grep -v '/$' | sort | tr '\n' ' ')" \
  "./usr/lib/libnimbrel.so.1 ./usr/lib/libnimbrel.so.1.0.0 "
for file in ./usr/include/nimbrel/nimbrel.h ./usr/include/nimbrel/scope.h ./usr/lib/libnimbrel.so \
    ./usr/lib/cmake/Nimbrel/NimbrelConfig.cmake ./usr/lib/pkgconfig/nimbrel.pc; do
  contents "$development" | grep -qx "$file" || { echo "the -dev package has no $file"; exit 1; }
done
if contents "$development" | grep -q 'libnimbrel.so.1'; then
  echo "the -dev package holds the runtime library"
  exit 1
fi

root=$work/root
dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$development" "$root"
expected="[0] installed found"

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake" >/dev/null
expect "find_package consumer" "$("$work/cmake/consumer")" "$expected"

cp "$here/consumer/main.cpp" "$here/consumer/Makefile" "$work/"
PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" make -s -C "$work" consumer
expect "pkg-config consumer" "$("$work/consumer")" "$expected"

echo "libnimbrel1 and libnimbrel-dev $version ($architecture): metadata, contents and a consumer of each kind"
