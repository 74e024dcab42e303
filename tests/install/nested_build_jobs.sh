# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Sourced by the scripts that build the project inside a test: sets `jobs`
# for that build to the slots ctest gives the test (NIMBREL_NESTED_JOBS, its
# PROCESSORS), never more than the test command's own job count
# (NIMBREL_JOBS). Run by hand, one per core.
jobs=${NIMBREL_NESTED_JOBS:-$(nproc)}
if [ -n "${NIMBREL_JOBS:-}" ] && [ "$NIMBREL_JOBS" -lt "$jobs" ]; then
  jobs=$NIMBREL_JOBS
fi
