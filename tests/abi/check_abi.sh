#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Guards the ABI of libnimbrel.so.1: builds the library with debug info,
# describes it with abidw (only the types of the public headers), and
# compares that with the committed baseline. Fails, with abidiff's report,
# on any change that breaks programs built against the baseline; a change
# that only adds is reported and passes.
#   check_abi.sh SOURCE_DIR            check
#   check_abi.sh SOURCE_DIR --update   write the baseline anew (with a version bump)
set -euo pipefail
source "$(dirname "$0")/../install/nested_build_jobs.sh"
source=$(cd "$1" && pwd)
baseline=$source/tests/abi/libnimbrel.so.1.abi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_BUILD_TESTS=OFF \
  -DNIMBREL_BUILD_EXAMPLES=OFF -DNIMBREL_INSTALL=OFF >/dev/null
cmake --build "$work/build" --target nimbrel -j "$jobs" >/dev/null
abidw --headers-dir "$source/include/nimbrel" --drop-private-types --no-show-locs --no-corpus-path \
  --no-comp-dir-path --type-id-style hash --out-file "$work/current.abi" "$work/build/libnimbrel.so.1"

if [ "${2:-}" = "--update" ]; then
  cp "$work/current.abi" "$baseline"
  echo "baseline written: $baseline"
  exit 0
fi

status=0
abidiff "$baseline" "$work/current.abi" >"$work/report" || status=$?
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if [ $((status & 11)) -ne 0 ]; then
  cat "$work/report"
  echo "the ABI of libnimbrel.so.1 breaks the baseline (abidiff status $status)"
  exit 1
fi
if [ $((status & 4)) -ne 0 ]; then
  cat "$work/report"
fi
echo "the ABI of libnimbrel.so.1 matches the baseline$([ $status -ne 0 ] && echo ', with compatible additions')"
