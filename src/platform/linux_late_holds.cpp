// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The holds on late scratch sets (see linux_thread_end.h), in the thread-end
// entry: a hold is a robust mutex, which the C library links into its
// holder's robust list, and that list must never reach memory that an unload
// takes away.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/linux_thread_end.h"

namespace {

constexpr std::size_t kSets = NIMBREL_THREAD_END_LATE_SETS;

// A mutex is made on its first hold, so that loading writes none of them.
enum MutexState : unsigned { kNotMade = 0, kMaking = 1, kMade = 2 };

struct RobustHold {
    std::atomic<unsigned> state{kNotMade};
    pthread_mutex_t mutex{};
};

std::array<RobustHold, kSets> robustHolds;

// Where the kernel keeps no robust list (qemu's user-mode emulation), a
// dead holder's mutex would stay held for good; holds go by thread id there
// instead, which tells a gone holder unless the id is given out again.
std::array<std::atomic<std::uintptr_t>, kSets> holderIds{};

// Above every Linux thread id (below 2^22), while a taker checks that no new
// thread has the gone holder's id.
constexpr std::uintptr_t kHandingOn = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 1);

bool KernelKeepsRobustLists() {
    void* head = nullptr;
    std::size_t length = 0;
    const int saved = errno;
    const bool kept = syscall(SYS_get_robust_list, 0, &head, &length) == 0 && head != nullptr;
    errno = saved;
    return kept;
}

// Read once, when the entry is loaded, on the loading thread: the C library
// registered that thread's list, as it does every thread's, at its start.
const bool robustListsKept = KernelKeepsRobustLists();

int HoldByMutex(RobustHold& hold) {
    unsigned seen = hold.state.load(std::memory_order_acquire);
    if (seen != kMade) {
        if (seen != kNotMade ||
            !hold.state.compare_exchange_strong(seen, kMaking, std::memory_order_acquire)) {
            return NIMBREL_LATE_HOLD_OTHERS;  // being made by the thread that will hold it
        }
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        const bool made = pthread_mutex_init(&hold.mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        if (!made || pthread_mutex_trylock(&hold.mutex) != 0) {
            hold.state.store(kNotMade, std::memory_order_release);
            return NIMBREL_LATE_HOLD_OTHERS;
        }
        hold.state.store(kMade, std::memory_order_release);
        return NIMBREL_LATE_HOLD_WON;
    }
    switch (pthread_mutex_trylock(&hold.mutex)) {
    case 0: return NIMBREL_LATE_HOLD_WON;
    case EOWNERDEAD:  // the kernel marked it as its holder ended
        pthread_mutex_consistent(&hold.mutex);
        return NIMBREL_LATE_HOLD_WON;
    case EDEADLK: return NIMBREL_LATE_HOLD_OWN;
    default: return NIMBREL_LATE_HOLD_OTHERS;
    }
}

// A signal 0 checks that the thread exists in this process without sending
// anything.
bool ThreadGone(std::uintptr_t id) {
    return syscall(SYS_tgkill, getpid(), static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// A gone holder's id may be given to a new thread at any time, which then
// finds the hold its own. So the hold is first marked as being handed on,
// which no thread finds its own, and only then is the id asked after again:
// a thread that has it now may hold the set, and keeps it.
int HoldById(std::atomic<std::uintptr_t>& holder) {
    const auto self = static_cast<std::uintptr_t>(gettid());
    std::uintptr_t seen = holder.load(std::memory_order_acquire);
    if (seen == self) {
        return NIMBREL_LATE_HOLD_OWN;
    }
    if (seen == 0 && holder.compare_exchange_strong(seen, self, std::memory_order_acquire)) {
        return NIMBREL_LATE_HOLD_WON;
    }
    if (seen == 0 || (seen & kHandingOn) != 0 || !ThreadGone(seen) ||
        !holder.compare_exchange_strong(seen, self | kHandingOn, std::memory_order_acquire)) {
        return NIMBREL_LATE_HOLD_OTHERS;
    }
    if (!ThreadGone(seen)) {
        holder.store(seen, std::memory_order_release);
        return NIMBREL_LATE_HOLD_OTHERS;
    }
    holder.store(self, std::memory_order_release);
    return NIMBREL_LATE_HOLD_WON;
}

// The child has none of the parent's other threads, and holds nothing: the
// C library empties the forking thread's robust list in the child, and the
// ids are the parent's. Every mutex is made anew before its next hold. The
// library's own handlers, registered after this one, run after it and take
// their forking thread's holds back. The child's one thread runs this.
void FreeHoldsInChild() {
    for (RobustHold& hold : robustHolds) {
        hold.state.store(kNotMade, std::memory_order_relaxed);
    }
    for (std::atomic<std::uintptr_t>& holder : holderIds) {
        holder.store(0, std::memory_order_relaxed);
    }
}

[[maybe_unused]] const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &FreeHoldsInChild);

}  // namespace

extern "C" {

int NimbrelThreadEndHoldLateSet(unsigned set) {
    if (set >= kSets) {
        return NIMBREL_LATE_HOLD_OTHERS;
    }
    return robustListsKept ? HoldByMutex(robustHolds[set]) : HoldById(holderIds[set]);
}

}  // extern "C"
