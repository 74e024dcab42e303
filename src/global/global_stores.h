// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_GLOBAL_GLOBAL_STORES_H
#define NIMBREL_GLOBAL_GLOBAL_STORES_H

#include "common/context_stack.h"
#include "common/property_map.h"
#include "global/guarded_store.h"
#include "global/never_destroyed.h"

namespace Nimbrel {

// Built in this order before process attach, closed in reverse at the end of
// process detach, and never destroyed. No operation holds both locks.
extern NeverDestroyed<GuardedStore<PropertyMap>> GlobalMapStore;
extern NeverDestroyed<GuardedStore<ContextStack>> GlobalStackStore;

// Closes the stack store, then the map store. The library has no static
// object with a destructor: what a runtime would run for one after process
// detach, it may also run while the process is being terminated, when
// nothing may be freed.
void CloseGlobalStores() noexcept;

// After CloseGlobalStores, where no call can follow: gives back what the
// locks hold.
void DestroyGlobalStoreLocks() noexcept;

// Around fork(), on the forking thread. Both locks are taken in one order,
// map store first, and released in the reverse.
void LockGlobalStoresForFork() noexcept;
void UnlockGlobalStoresAfterFork() noexcept;
void ResetGlobalStoresAfterFork() noexcept;

}  // namespace Nimbrel

#endif  // NIMBREL_GLOBAL_GLOBAL_STORES_H
