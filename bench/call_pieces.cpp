// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "call_pieces.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>

namespace CallPieces {
namespace {

// Each is set on every thread that reads it, as a record would be, so that
// the compiler must read it.
pthread_key_t key;
const bool keyMade = pthread_key_create(&key, nullptr) == 0;
__attribute__((tls_model("initial-exec"))) thread_local void* staticValue = nullptr;
__attribute__((tls_model("global-dynamic"))) thread_local void* dynamicValue = nullptr;

bool IsSet(const void* value) { return reinterpret_cast<std::uintptr_t>(value) > 1; }

}  // namespace

bool Bare() { return keyMade; }

bool SlotRead() {
    const void* value = pthread_getspecific(key);
    if (value == nullptr) {
        pthread_setspecific(key, &key);
    }
    return IsSet(value);
}

bool ErrnoRead() { return errno != 0; }

bool StaticTlsRead() {
    if (staticValue == nullptr) {
        staticValue = &key;
    }
    return IsSet(staticValue);
}

bool DynamicTlsRead() {
    if (dynamicValue == nullptr) {
        dynamicValue = &key;
    }
    return IsSet(dynamicValue);
}

}  // namespace CallPieces
