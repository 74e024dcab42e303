// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "global/global_stores.h"

#include "platform/init_order.h"

namespace Nimbrel {

NIMBREL_INIT_MAP_STORE NeverDestroyed<GuardedStore<PropertyMap>> GlobalMapStore;
NIMBREL_INIT_STACK_STORE NeverDestroyed<GuardedStore<ContextStack>> GlobalStackStore;

void CloseGlobalStores() noexcept {
    GlobalStackStore->Close();
    GlobalMapStore->Close();
}

void DestroyGlobalStoreLocks() noexcept {
    // Only once both stores are closed: a call still using a store would need the lock given up
    // here.
    GlobalStackStore->DestroyLock();
    GlobalMapStore->DestroyLock();
}

void LockGlobalStoresForFork() noexcept {
    // Here both locks are held together. Once this returns, no other thread is partway through
    // changing either store, so the child's copies of the containers are whole.
    GlobalMapStore->LockForFork();
    GlobalStackStore->LockForFork();
}

void UnlockGlobalStoresAfterFork() noexcept {
    GlobalStackStore->UnlockAfterFork();
    GlobalMapStore->UnlockAfterFork();
}

void ResetGlobalStoresAfterFork() noexcept {
    // Goes in locking order, map first, where the unlock above goes in reverse.
    GlobalMapStore->ResetAfterFork();
    GlobalStackStore->ResetAfterFork();
}

}  // namespace Nimbrel
