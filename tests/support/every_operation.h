// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// One round of all eighteen operations, as a busy thread of a real process
// would make them; the buffers are written to their ends.
#ifndef NIMBREL_TESTS_EVERY_OPERATION_H
#define NIMBREL_TESTS_EVERY_OPERATION_H

#include <cstdint>
#include <cstring>
#include <string>

#include "support/library_loader.h"

// All but ThreadContext::Map::Clear, which frees the map's entries.
inline void CallEveryOperationButClear(const LibraryApi& api, std::uint64_t key, const std::string& text) {
    api.globalMapSet(key, text);
    api.globalMapGet(key);
    api.globalStackPush(text);
    api.globalStackPeek();
    api.globalStackPop();
    api.threadMapSet(key, text);
    api.threadMapGet(key);
    api.threadStackPush(text);
    api.threadStackPush(text);
    api.threadStackPeek();
    api.threadStackPop();
    std::memset(api.messageGet(), 'm', static_cast<std::size_t>(api.messageSize()));
    std::memset(api.layoutGet(), 'l', static_cast<std::size_t>(api.layoutSize()));
    std::memset(api.internalGet(), 'i', static_cast<std::size_t>(api.internalSize()));
    api.threadStackClear();
}

inline void CallEveryOperation(const LibraryApi& api, std::uint64_t key, const std::string& text) {
    CallEveryOperationButClear(api, key, text);
    api.threadMapClear();
}

#endif  // NIMBREL_TESTS_EVERY_OPERATION_H
