#include <nimbrel/nimbrel.h>

#include "global/global_stores.h"

namespace Nimbrel::GlobalContext {

std::string Map::Get(std::uint64_t key) {
    const StoreAccess access(GlobalMapStore);
    return CopyProperty(access.Container(), key);
}

void Map::Set(std::uint64_t key, const std::string& value) {
    const StoreAccess access(GlobalMapStore);
    AssignProperty(access.Container(), key, value);
}

Map& Map::operator=(const Map&) noexcept { return *this; }
Map& Map::operator=(Map&&) noexcept { return *this; }

}  // namespace Nimbrel::GlobalContext
