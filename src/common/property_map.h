// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Properties: one String per unsigned 64-bit key. The per-thread and the
// process-wide maps share this type and these two operations.
#ifndef NIMBREL_COMMON_PROPERTY_MAP_H
#define NIMBREL_COMMON_PROPERTY_MAP_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace Nimbrel {

using String = std::string;
using PropertyMap = std::map<std::uint64_t, String>;

// In these, `errorCodes` are the calling thread's, or not known yet. They are
// taken by reference, so that they are read only where a copy is made.

// A copy of the value under `key`, or an empty String; allocates nothing when
// the key is absent.
inline String CopyProperty(const PropertyMap& properties, std::uint64_t key,
                           const Platform::ThreadErrorCodes& errorCodes) {
    const auto found = properties.find(key);
    if (found == properties.end()) {
        return String();
    }
    const Platform::KeptErrorCode keptErrorCode(errorCodes);  // the copy may allocate
    return found->second;
}

// Runs first where the map must allocate: nothing, or what the caller asks.
struct NothingBeforeGrowing {
    void operator()() const noexcept {}
};

// The part of AssignProperty that may allocate, `beforeGrowing` first. Out
// of line, so that the temporaries it keeps on the stack, and the registers
// its calls need kept, do not make the copy in place pay for a stack guard
// and saved registers.
template <class BeforeGrowing>
[[gnu::noinline]] void AssignPropertyGrowing(PropertyMap& properties, PropertyMap::iterator entry,
                                             bool present, std::uint64_t key, const String& value,
                                             Platform::ThreadErrorCodes errorCodes,
                                             BeforeGrowing beforeGrowing) {
    beforeGrowing();
    const Platform::KeptErrorCode keptErrorCode(errorCodes);
    if (!present) {
        if (properties.size() == properties.max_size()) {
            throw std::length_error("property map is full");
        }
        entry = properties.emplace_hint(entry, key, String());
    }
    entry->second = value;
}

// The entry is made with an empty value before the value is copied in, so a
// failed copy leaves a new key with an empty value and an old key with its old
// value (String assignment only frees the old storage once the copy is made).
// A value that fits where the old one was is copied there, with no
// allocation and so with nothing that could touch the error codes.
template <class BeforeGrowing = NothingBeforeGrowing>
inline void AssignProperty(PropertyMap& properties, std::uint64_t key, const String& value,
                           const Platform::ThreadErrorCodes& errorCodes, BeforeGrowing beforeGrowing = {}) {
    const auto entry = properties.lower_bound(key);
    const bool present = entry != properties.end() && entry->first == key;
    if (present && value.size() <= entry->second.capacity()) {
        entry->second = value;
        return;
    }
    AssignPropertyGrowing(properties, entry, present, key, value, errorCodes, beforeGrowing);
}

}  // namespace Nimbrel

#endif  // NIMBREL_COMMON_PROPERTY_MAP_H
