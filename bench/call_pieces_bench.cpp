// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The pieces of a thread operation's cost (call_pieces.h), each measured as a
// whole call; bench/compare.py gives each less the bare call.
#include <benchmark/benchmark.h>

#include "call_pieces.h"

namespace {

template <bool (*Piece)()>
void BM_CallPiece(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Piece());
    }
}

BENCHMARK_TEMPLATE(BM_CallPiece, &CallPieces::Bare)->Name("BM_CallPiece<Bare>");
BENCHMARK_TEMPLATE(BM_CallPiece, &CallPieces::SlotRead)->Name("BM_CallPiece<SlotRead>");
BENCHMARK_TEMPLATE(BM_CallPiece, &CallPieces::ErrnoRead)->Name("BM_CallPiece<ErrnoRead>");
BENCHMARK_TEMPLATE(BM_CallPiece, &CallPieces::StaticTlsRead)->Name("BM_CallPiece<StaticTlsRead>");
BENCHMARK_TEMPLATE(BM_CallPiece, &CallPieces::DynamicTlsRead)->Name("BM_CallPiece<DynamicTlsRead>");

}  // namespace
