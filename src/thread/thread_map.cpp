// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include "frame/tls_context.h"
#include "platform/platform.h"

namespace Nimbrel::ThreadContext {

std::string Map::Get(std::uint64_t key) {
    const TLSContext* current = TLSContext::FindCurrentOrFreeEnded();
    return current == nullptr ? std::string() : CopyProperty(current->properties, key, current->errorCodes);
}

// A store that must allocate anyway first frees what thread ends set aside,
// so that a pool that keeps working gives back a burst of ended threads'
// records.
void Map::Set(std::uint64_t key, const std::string& value) {
    if (TLSContext* current = TLSContext::ObtainCurrent()) {
        AssignProperty(current->properties, key, value, current->errorCodes, TLSContext::FreeEndedIfAny);
    }
}

// Freeing may change the error codes too, with a host's allocator.
void Map::Clear() {
    if (TLSContext* current = TLSContext::FindCurrentOrFreeEnded()) {
        const Platform::KeptErrorCode keptErrorCode(current->errorCodes);
        current->properties.clear();
    }
}

Map& Map::operator=(const Map&) noexcept { return *this; }
Map& Map::operator=(Map&&) noexcept { return *this; }

}  // namespace Nimbrel::ThreadContext
