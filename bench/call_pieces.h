// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// What a thread operation spends beyond the floor, piece by piece: each
// function does one of the things the library's do after the call, in the
// same shared object as the bare calls, and tests what it read as the
// library does, so that none of them can end in a jump to the C library.
// Their time less that of Bare is the piece's.
#ifndef NIMBREL_BENCH_CALL_PIECES_H
#define NIMBREL_BENCH_CALL_PIECES_H

#include "bare_call.h"

namespace CallPieces {

NIMBREL_BARE_CALL_API bool Bare();
// The library's slot read: a pthread key's value.
NIMBREL_BARE_CALL_API bool SlotRead();
// errno, found where a shared object must find it, through the C library.
NIMBREL_BARE_CALL_API bool ErrnoRead();
// A thread-local variable as the loader's static TLS reserve holds it (the
// initial-exec model), which the library does not rely on.
NIMBREL_BARE_CALL_API bool StaticTlsRead();
// A thread-local variable of the shared object, found through the loader
// (the general-dynamic model).
NIMBREL_BARE_CALL_API bool DynamicTlsRead();

}  // namespace CallPieces

#endif  // NIMBREL_BENCH_CALL_PIECES_H
