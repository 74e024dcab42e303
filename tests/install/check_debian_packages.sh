#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Builds the Debian source and binary packages from the release tarball as
# Debian builds them (dpkg-buildpackage, which runs the tests too), has
# lintian check them (no error, no warning), checks their metadata and
# contents, unpacks them into a temporary tree (nothing is installed into the system) and builds and
# runs a consumer against that tree through find_package and through
# pkg-config. Then builds them again, from another directory and later, and
# checks that every package is the same to the byte.
#   check_debian_packages.sh SOURCE_DIR [JOBS]
set -euo pipefail
source=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
upstream=${version%-*}
architecture=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)

fail() { echo "$*"; exit 1; }
expect() { [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"; }

# Builds the source and binary packages in $1 as a maintainer does: from
# the release tarball (here of the working tree, so that a change not yet
# committed is built too) as nimbrel_<version>.orig.tar.gz, with debian/
# added to the unpacked tree. They land in $1.
build_packages() {
  local dir=$1 options=$2 tarball
  mkdir -p "$dir"
  tarball=$("$source/tools/release" --worktree -o "$dir/release")
  cp "$tarball" "$dir/nimbrel_$upstream.orig.tar.gz"
  tar -xzf "$dir/nimbrel_$upstream.orig.tar.gz" -C "$dir"
  [ ! -e "$dir/nimbrel-$upstream/debian" ] || fail "the release tarball holds debian/"
  (cd "$source" && git ls-files -z --cached --others --exclude-standard debian |
    tar --null -T - -cf -) | tar -xf - -C "$dir/nimbrel-$upstream"
  if ! (cd "$dir/nimbrel-$upstream" && DEB_BUILD_OPTIONS="parallel=$jobs $options" \
      dpkg-buildpackage -us -uc >"$dir/build.log" 2>&1); then
    tail -n 60 "$dir/build.log"
    fail "dpkg-buildpackage failed in $dir/nimbrel-$upstream"
  fi
}

first=$work/first
build_packages "$first" ""
changes=$first/nimbrel_${version}_${architecture}.changes
runtime=$first/libnimbrel1_${version}_${architecture}.deb
development=$first/libnimbrel-dev_${version}_${architecture}.deb
debug=$first/libnimbrel1-dbgsym_${version}_${architecture}.deb
dsc=$first/nimbrel_${version}.dsc
for file in "$runtime" "$development" "$debug" "$dsc" "$first/nimbrel_${version}.debian.tar.xz"; do
  [ -f "$file" ] || fail "no $(basename "$file"); built: $(cd "$first" && ls)"
done

# The README's install line, as written, for this machine's architecture,
# run as root and as a user, with apt, sudo and id stood in for: it names
# packages that were built, and asks for sudo only where it is not root.
readme_install=$(sed -n '/^arch=$(dpkg --print-architecture)/,/\.deb"$/p' "$source/README.md")
[ -n "$readme_install" ] || fail "the README has no install line"
shims=$work/shims
mkdir -p "$shims"
cat >"$shims/apt" <<'SHIM'
#!/bin/sh
[ "$1" = install ] || exit 1
shift
for package in "$@"; do [ -f "$package" ] || { echo "apt: no $package"; exit 1; }; done
echo "apt installs $#"
SHIM
printf '#!/bin/sh\necho sudo >>"%s/sudo.log"; exec "$@"\n' "$work" >"$shims/sudo"
printf '#!/bin/sh\necho "${FAKE_UID:-0}"\n' >"$shims/id"
chmod +x "$shims/apt" "$shims/sudo" "$shims/id"
for uid in 0 1000; do
  rm -f "$work/sudo.log"
  said=$(cd "$first" && FAKE_UID=$uid PATH="$shims:$PATH" bash -c "$readme_install") ||
    fail "the README's install line failed as uid $uid: $said"
  expect "the README's install line as uid $uid" "$said" "apt installs 2"
  if [ $uid -eq 0 ] && [ -e "$work/sudo.log" ]; then fail "the README's install line asks root for sudo"; fi
  if [ $uid -ne 0 ] && [ ! -e "$work/sudo.log" ]; then fail "the README's install line needs sudo for a user"; fi
done

echo "lintian:"
lintian --fail-on error,warning --info "$dsc" "$changes" || fail "lintian reports an error or a warning"

field() { dpkg-deb -f "$1" "$2"; }
expect "runtime package" "$(field "$runtime" Package)" libnimbrel1
expect "-dev package" "$(field "$development" Package)" libnimbrel-dev
for deb in "$runtime" "$development"; do
  expect "$(basename "$deb") version" "$(field "$deb" Version)" "$version"
  expect "$(basename "$deb") architecture" "$(field "$deb" Architecture)" "$architecture"
  expect "$(basename "$deb") Multi-Arch" "$(field "$deb" Multi-Arch)" same
done
expect "-dev dependency" "$(field "$development" Depends)" "libnimbrel1 (= $version)"
for needed in libc6 libstdc++6 libgcc-s1; do
  field "$runtime" Depends | grep -q "$needed" || fail "the runtime package does not depend on $needed"
done

control() { dpkg-deb --ctrl-tarfile "$1" | tar -xOf - "./$2"; }
expect "shlibs" "$(control "$runtime" shlibs | sort | tr '\n' ' ')" \
  "libnimbrel 1 libnimbrel1 (>= $upstream) libnimbrel-thread-end 1 libnimbrel1 (>= $upstream) "
expect "symbols listed" "$(control "$runtime" symbols | grep -c '^ _ZN7Nimbrel')" 32
if control "$runtime" postinst 2>/dev/null | grep -q ldconfig; then
  fail "the runtime package calls ldconfig by hand"
fi

contents() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' '; }
lib=./usr/lib/$multiarch
doc=./usr/share/doc/libnimbrel1
expect "runtime contents" "$(contents "$runtime")" \
  "$lib/libnimbrel-thread-end.so.1 $lib/libnimbrel-thread-end.so.1.0.0 \
$lib/libnimbrel.so.1 $lib/libnimbrel.so.1.0.0 $doc/changelog.Debian.gz $doc/changelog.gz $doc/copyright \
./usr/share/lintian/overrides/libnimbrel1 "
for file in ./usr/include/nimbrel/nimbrel.h ./usr/include/nimbrel/scope.h ./usr/include/nimbrel/snapshot.h \
    ./usr/include/nimbrel/version.h "$lib/libnimbrel.so" "$lib/libnimbrel-thread-end.so" \
    "$lib/cmake/Nimbrel/NimbrelConfig.cmake" "$lib/pkgconfig/nimbrel.pc" \
    ./usr/share/doc/libnimbrel-dev/copyright; do
  contents "$development" | tr ' ' '\n' | grep -qx "$file" || fail "the -dev package has no $file"
done
if contents "$development" | grep -q 'libnimbrel.so.1'; then
  fail "the -dev package holds the runtime library"
fi

root=$work/root
for deb in "$runtime" "$development" "$debug"; do
  dpkg-deb -x "$deb" "$root"
done
library=$root/usr/lib/$multiarch/libnimbrel.so.$upstream
if readelf --wide --sections "$library" | grep -qE '\.(symtab|debug_info) '; then
  fail "the packaged library is not stripped"
fi
# The symbols file lists every entry the thread-end object exports, so that
# a package depending on a newer one asks for the version that has it.
exported=$(nm -D --defined-only "$root/usr/lib/$multiarch/libnimbrel-thread-end.so.$upstream" |
  awk '$3 ~ /^NimbrelThreadEnd/ {print $3}' | sort | tr '\n' ' ')
listed=$(control "$runtime" symbols | sed -n 's/^ \(NimbrelThreadEnd[A-Za-z]*\)@Base .*/\1/p' | sort | tr '\n' ' ')
expect "thread-end symbols listed" "$listed" "$exported"
build_id=$(readelf --wide --notes "$library" | sed -n 's/.*Build ID: //p')
[ -f "$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] ||
  fail "the debug symbols package has no symbols for build id $build_id"

expected="[0] installed found"
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake" >/dev/null
expect "find_package consumer" "$("$work/cmake/consumer")" "$expected"

# Installed under /usr, nimbrel.pc names only system directories, which
# pkg-config leaves out; the unpacked tree is reached by giving the prefix.
pc_path=$root/usr/lib/$multiarch/pkgconfig
expect "pkg-config flags" "$(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs nimbrel | sed 's/ *$//')" \
  "-lnimbrel"
cp "$here/consumer/main.cpp" "$here/consumer/Makefile" "$work/"
PKG_CONFIG_PATH="$pc_path" make -s -C "$work" consumer PKG_CONFIG="pkg-config --define-variable=prefix=$root/usr"
expect "pkg-config consumer" "$("$work/consumer")" "$expected"

# Again from a deeper directory, a while later, and without the tests (which
# build nothing that goes into a package).
sleep 2
second=$work/second/built/elsewhere
build_packages "$second" nocheck
for deb in "$runtime" "$development" "$debug"; do
  other=$second/$(basename "$deb")
  cmp -s "$deb" "$other" || fail "$(basename "$deb") differs between the two builds: \
$(sha256sum "$deb" "$other")"
done

echo "checksums, the same for both builds:"
(cd "$first" && sha256sum ./*.deb)
echo "libnimbrel1, libnimbrel-dev and libnimbrel1-dbgsym $version ($architecture): lintian clean," \
  "metadata, contents, a consumer of each kind, and reproducible"
