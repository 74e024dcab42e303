#include "global/global_stores.h"

#include "frame/init_order.h"

namespace Nimbrel {

NIMBREL_INIT_MAP_STORE NeverDestroyed<GuardedStore<PropertyMap>> GlobalMapStore;
namespace {
NIMBREL_INIT_MAP_STORE StoreTeardown<PropertyMap> mapStoreTeardown(*GlobalMapStore);
}  // namespace

NIMBREL_INIT_STACK_STORE NeverDestroyed<GuardedStore<ContextStack>> GlobalStackStore;
namespace {
NIMBREL_INIT_STACK_STORE StoreTeardown<ContextStack> stackStoreTeardown(*GlobalStackStore);
}  // namespace

void AbandonGlobalStores() noexcept {
    GlobalStackStore->Abandon();
    GlobalMapStore->Abandon();
}

void LockGlobalStoresForFork() noexcept {
    GlobalMapStore->LockForFork();
    GlobalStackStore->LockForFork();
}

void UnlockGlobalStoresAfterFork() noexcept {
    GlobalStackStore->UnlockAfterFork();
    GlobalMapStore->UnlockAfterFork();
}

void ResetGlobalStoresAfterFork() noexcept {
    GlobalMapStore->ResetAfterFork();
    GlobalStackStore->ResetAfterFork();
}

}  // namespace Nimbrel
