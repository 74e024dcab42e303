// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Functions of the library's shapes that do nothing, in a shared object built
// the way the library is: their time is what a call into it costs at least.
// The floor (floor.h) plus this is the limit the library is held to.
#ifndef NIMBREL_BENCH_BARE_CALL_H
#define NIMBREL_BENCH_BARE_CALL_H

#include <cstdint>
#include <string>

#define NIMBREL_BARE_CALL_API __attribute__((visibility("default")))

namespace BareCall {

NIMBREL_BARE_CALL_API void Push(const std::string& text);
NIMBREL_BARE_CALL_API std::string Peek();
NIMBREL_BARE_CALL_API std::string Pop();
NIMBREL_BARE_CALL_API void Set(std::uint64_t key, const std::string& value);
NIMBREL_BARE_CALL_API std::string Get(std::uint64_t key);
NIMBREL_BARE_CALL_API char* Buffer();

}  // namespace BareCall

#endif  // NIMBREL_BENCH_BARE_CALL_H
