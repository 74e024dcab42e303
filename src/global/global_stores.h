#ifndef NIMBREL_GLOBAL_GLOBAL_STORES_H
#define NIMBREL_GLOBAL_GLOBAL_STORES_H

#include "frame/context_stack.h"
#include "frame/property_map.h"
#include "global/guarded_store.h"

namespace Nimbrel {

// Built in this order before process attach, torn down in reverse after
// process detach. No operation holds both locks.
extern GuardedStore<PropertyMap> GlobalMapStore;
extern GuardedStore<ContextStack> GlobalStackStore;

}  // namespace Nimbrel

#endif  // NIMBREL_GLOBAL_GLOBAL_STORES_H
