// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Properties: one String per unsigned 64-bit key. The per-thread and the
// process-wide maps share this type and these two operations.
#ifndef NIMBREL_FRAME_PROPERTY_MAP_H
#define NIMBREL_FRAME_PROPERTY_MAP_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace Nimbrel {

using String = std::string;
using PropertyMap = std::map<std::uint64_t, String>;

// A copy of the value under `key`, or an empty String; allocates nothing when
// the key is absent.
inline String CopyProperty(const PropertyMap& properties, std::uint64_t key) {
    const auto found = properties.find(key);
    if (found == properties.end()) {
        return String();
    }
    const Platform::KeptErrorCode keptErrorCode;  // the copy may allocate
    return found->second;
}

// The entry is made with an empty value before the value is copied in, so a
// failed copy leaves a new key with an empty value and an old key with its old
// value (String assignment only frees the old storage once the copy is made).
// A value that fits where the old one was is copied there, with no
// allocation and so with nothing that could touch the error codes.
inline void AssignProperty(PropertyMap& properties, std::uint64_t key, const String& value) {
    auto entry = properties.lower_bound(key);
    const bool present = entry != properties.end() && entry->first == key;
    if (present && value.size() <= entry->second.capacity()) {
        entry->second = value;
        return;
    }
    const Platform::KeptErrorCode keptErrorCode;
    if (!present) {
        if (properties.size() == properties.max_size()) {
            throw std::length_error("property map is full");
        }
        entry = properties.emplace_hint(entry, key, String());
    }
    entry->second = value;
}

}  // namespace Nimbrel

#endif  // NIMBREL_FRAME_PROPERTY_MAP_H
