// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A module with an initial-exec thread-local block of NIMBREL_FILLER_BYTES
// bytes: loading it at run time takes that much of the dynamic loader's
// static TLS reserve, for as long as it stays loaded.
#include <cstddef>

__attribute__((tls_model("initial-exec"))) thread_local char fillerBlock[NIMBREL_FILLER_BYTES];

extern "C" __attribute__((visibility("default"))) char* FillerBlock() { return fillerBlock; }
