// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A ContextSnapshot, which has no levels, passed where a context is handed
// over: each consumer refuses it at compile time, saying why. Compiled once
// per consumer (NIMBREL_REFUSED); with NIMBREL_REFUSED 0 a HandOffSnapshot
// goes everywhere instead, and that compiles.
#include <nimbrel/handoff.h>
#include <nimbrel/snapshot.h>
#if defined(NIMBREL_WITH_ASIO)
# include <nimbrel/asio.h>
# include <asio/io_context.hpp>
#endif
#if defined(__cpp_impl_coroutine)
# include <nimbrel/coroutine.h>
#endif

#if NIMBREL_REFUSED == 0
using Passed = Nimbrel::HandOffSnapshot;
#else
using Passed = Nimbrel::ContextSnapshot;
#endif

int main() {
    const Passed snapshot;
#if NIMBREL_REFUSED == 0 || NIMBREL_REFUSED == 1
    const Nimbrel::AdoptedContext adopted(snapshot);
#endif
#if defined(NIMBREL_WITH_ASIO) && (NIMBREL_REFUSED == 0 || NIMBREL_REFUSED == 2)
    asio::io_context io;
    auto executor = Nimbrel::WithContext(io.get_executor(), snapshot);
    (void)executor;
#endif
#if defined(__cpp_impl_coroutine) && (NIMBREL_REFUSED == 0 || NIMBREL_REFUSED == 3)
    const Nimbrel::PromiseContext context(snapshot);
#endif
    return 0;
}
