// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include "global/global_stores.h"
#include "platform/platform.h"

// The caller's error codes are looked for only where a copy allocates.
namespace Nimbrel::GlobalContext {

std::string Map::Get(std::uint64_t key) {
    const Platform::KeptErrorCode keptErrorCode;  // from before the wait for the lock
    const StoreAccess access(*GlobalMapStore);
    const PropertyMap* properties = access.Container();
    return properties == nullptr ? std::string()
                                 : CopyProperty(*properties, key, Platform::ThreadErrorCodes{});
}

void Map::Set(std::uint64_t key, const std::string& value) {
    const Platform::KeptErrorCode keptErrorCode;  // from before the wait for the lock
    const StoreAccess access(*GlobalMapStore);
    if (PropertyMap* properties = access.Container()) {
        AssignProperty(*properties, key, value, Platform::ThreadErrorCodes{});
    }
}

Map& Map::operator=(const Map&) noexcept { return *this; }
Map& Map::operator=(Map&&) noexcept { return *this; }

}  // namespace Nimbrel::GlobalContext
