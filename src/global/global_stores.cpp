#include "global/global_stores.h"

#include "frame/init_order.h"

namespace Nimbrel {

NIMBREL_INIT_MAP_STORE GuardedStore<PropertyMap> GlobalMapStore;
NIMBREL_INIT_STACK_STORE GuardedStore<ContextStack> GlobalStackStore;

}  // namespace Nimbrel
