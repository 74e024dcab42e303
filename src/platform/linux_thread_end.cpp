// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The thread-end entry (see linux_thread_end.h). Linked with -z nodelete, so
// that the destructors the C library may still call stay mapped for the life
// of the process, and so that the records an unloading copy hands over stay
// reachable until a later copy frees them. It holds no lock and allocates
// nothing: opening, closing, handing over and the calls themselves are
// atomics only, so a fork at any point leaves nothing held in the child. A close that must wait sleeps on the
// count (a futex), so that an unloading thread of any priority lets the ending thread it waits for run.
#include "platform/linux_thread_end.h"

#include <link.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>

#include "platform/linux_futex.h"

namespace {

// Test builds hold an ending thread up at one point for far longer than an
// unload takes, as a preempted one may be held.
[[maybe_unused]] void HoldUp() {
    constexpr long kHoldNanoseconds = 10'000'000;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec now = start;
    while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < kHoldNanoseconds) {
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
}

#if defined(NIMBREL_FAULT_HOLD_BEFORE_COUNT)
// And a gate that the test may close, which holds every thread end here
// until the test opens it again: what the test waits for then cannot depend
// on how fast the machine is.
std::atomic<int> gateClosed{0};
std::atomic<int> heldAtGate{0};
void BeforeCount() {
    if (gateClosed.load() != 0) {
        ++heldAtGate;
        while (gateClosed.load() != 0) {
            const timespec pause{0, 100'000};
            nanosleep(&pause, nullptr);
        }
        --heldAtGate;
    }
    HoldUp();
}
void AtCount() {}
void AfterCount() {}
#elif defined(NIMBREL_FAULT_HOLD_AT_COUNT)
void BeforeCount() {}
void AtCount() { HoldUp(); }
void AfterCount() {}
#elif defined(NIMBREL_FAULT_HOLD_AFTER_COUNT)
void BeforeCount() {}
void AtCount() {}
void AfterCount() { HoldUp(); }
#else
void BeforeCount() {}
void AtCount() {}
void AfterCount() {}
#endif

// One place for each library loaded at once (a test program may hold
// several builds of it). Each needs a destructor function of its own, since
// the C library passes a destructor the value alone; a place costs a
// function of a few instructions and a few words.
constexpr std::size_t kClients = NIMBREL_THREAD_END_CLIENTS;

struct Client {
    // A word, which every target exchanges natively (RISC-V has no one-byte
    // exchange).
    std::atomic<unsigned> taken{0};
    // Sequentially consistent, with `inside`: either a closing sees a call
    // counted and waits for it, or the call sees the handler gone.
    std::atomic<NimbrelThreadEndHandler> handler{nullptr};
    // Calls between their count and its release; a futex word, on which a
    // closing sleeps.
    std::atomic<std::uint32_t> inside{0};
    pthread_key_t key{};  // the taker's alone from taking to giving back
};

std::array<Client, kClients> clients;
std::atomic<std::size_t> nextPlace{0};  // where an open looks first
// Only unique: relaxed. A word, which every target changes atomically without
// a lock (32-bit MIPS has no 64-bit atomics); where it is 32 bits it comes
// round again after 2^32 opens, far more than a thread end is held up across.
std::atomic<std::uintptr_t> lastGeneration{0};

// Not watched by a race detector, which may end its own state of the thread
// in an earlier round of key destructors than this one.
template <std::size_t I>
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread")))
#endif
void OnThreadEnd(void* value) {
    BeforeCount();
    Client& client = clients[I];
    client.inside.fetch_add(1, std::memory_order_seq_cst);
    // The count comes before the handler's read: a close that has not seen
    // this count may unmap the handler's library, and the read then finds
    // it gone.
    AtCount();
    if (const NimbrelThreadEndHandler handler = client.handler.load(std::memory_order_seq_cst)) {
        handler(value);
    }
    // The close stores the null handler before it reads the count: a last
    // call that comes after that read also sees the handler gone here, and
    // wakes it (a wake that finds no sleeper does nothing).
    if (client.inside.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        client.handler.load(std::memory_order_seq_cst) == nullptr) {
        Nimbrel::Platform::FutexWakeOne(client.inside);
    }
    AfterCount();
}

template <std::size_t... I>
constexpr std::array<void (*)(void*), kClients> MakeDestructors(std::index_sequence<I...> /*unused*/) {
    return {&OnThreadEnd<I>...};
}
constexpr std::array<void (*)(void*), kClients> destructors =
    MakeDestructors(std::make_index_sequence<kClients>{});

// Records handed over by unloading copies, one place for each copy that may
// be loaded and unloaded before the next load takes its records. Loads and
// unloads run under the loader's lock, one after another.
constexpr std::size_t kBuildNameRoom = 160;

struct HandedOver {
    std::atomic<unsigned> taken{0};
    char build[kBuildNameRoom]{};
    void* records = nullptr;
    std::uintptr_t inside = 0;  // an address in the copy that handed them over
};

std::array<HandedOver, kClients> handedOver;

bool SameBuild(const char* kept, const char* build) {
    std::size_t i = 0;
    for (; i + 1 < kBuildNameRoom && build[i] != '\0'; ++i) {
        if (kept[i] != build[i]) {
            return false;
        }
    }
    return kept[i] == '\0' && build[i] == '\0';
}

// Whether `address` lies in an object that the loader has mapped, other than
// the one that holds `self`.
struct MappedElsewhere {
    std::uintptr_t address;
    std::uintptr_t self;
    bool found = false;
};

bool InSegment(const dl_phdr_info* info, std::uintptr_t address) {
    for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) {
            return true;
        }
    }
    return false;
}

int LookForMapping(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<MappedElsewhere*>(data);
    if (!InSegment(info, search->self) && InSegment(info, search->address)) {
        search->found = true;
        return 1;
    }
    return 0;
}

bool StillMapped(std::uintptr_t address, std::uintptr_t self) {
    MappedElsewhere search{address, self};
    dl_iterate_phdr(&LookForMapping, &search);
    return search.found;
}

// Calls under way in the parent are on threads that the child does not have;
// its one thread is this one (so relaxed).
void ForgetCallsAfterFork() {
    for (Client& client : clients) {
        client.inside.store(0, std::memory_order_relaxed);
    }
}

// Registered once: this object is never unloaded. Without it (no memory), a
// child forked during a thread end would wait for that call at unload.
[[maybe_unused]] const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &ForgetCallsAfterFork);

}  // namespace

extern "C" {

int NimbrelThreadEndOpen(NimbrelThreadEndHandler handler, NimbrelThreadEndKey* opened) {
    // Places are taken in turn, the one after the last taken first: a thread
    // end held up across an unload and the next load then calls the closed
    // place it came for, whose handler is gone, rather than the next load's,
    // which frees the earlier load's records once that load is gone.
    const std::size_t first = nextPlace.load(std::memory_order_relaxed);
    for (std::size_t step = 0; step < kClients; ++step) {
        const std::size_t i = (first + step) % kClients;
        Client& client = clients[i];
        if (client.taken.exchange(1, std::memory_order_acquire) != 0) {
            continue;
        }
        nextPlace.store((i + 1) % kClients, std::memory_order_relaxed);
        if (pthread_key_create(&client.key, destructors[i]) != 0) {
            client.taken.store(0, std::memory_order_release);
            return EAGAIN;
        }
        opened->key = client.key;
        opened->client = static_cast<unsigned>(i);
        opened->generation = lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
        client.handler.store(handler, std::memory_order_seq_cst);
        return 0;
    }
    return EAGAIN;
}

void NimbrelThreadEndClose(const NimbrelThreadEndKey* opened) {
    Client& client = clients[opened->client];
    client.handler.store(nullptr, std::memory_order_seq_cst);
    for (std::uint32_t seen = 0; (seen = client.inside.load(std::memory_order_seq_cst)) != 0;) {
        Nimbrel::Platform::FutexWait(client.inside, seen);
    }
}

// The key just deleted leaves a free one, so the new key is there to take:
// the child has no other thread to take it first. A value of a deleted key
// reads as null under the next key of the same number.
int NimbrelThreadEndRenewInChild(NimbrelThreadEndKey* opened) {
    Client& client = clients[opened->client];
    void* const own = pthread_getspecific(client.key);
    pthread_key_delete(client.key);
    if (const int failed = pthread_key_create(&client.key, destructors[opened->client])) {
        return failed;
    }
    opened->key = client.key;
    if (own != nullptr) {
        pthread_setspecific(client.key, own);
    }
    return 0;
}

void NimbrelThreadEndFree(const NimbrelThreadEndKey* opened) {
    Client& client = clients[opened->client];
    pthread_key_delete(opened->key);
    client.taken.store(0, std::memory_order_release);
}

int NimbrelThreadEndHandOver(const char* build, void* records, const void* inside) {
    for (HandedOver& place : handedOver) {
        if (place.taken.exchange(1, std::memory_order_acquire) != 0) {
            continue;
        }
        std::size_t i = 0;
        for (; i + 1 < kBuildNameRoom && build[i] != '\0'; ++i) {
            place.build[i] = build[i];
        }
        place.build[i] = '\0';
        place.records = records;
        place.inside = reinterpret_cast<std::uintptr_t>(inside);
        return 0;
    }
    return EAGAIN;
}

void* NimbrelThreadEndTakeHandedOver(const char* build, const void* self) {
    for (HandedOver& place : handedOver) {
        if (place.taken.load(std::memory_order_acquire) != 0 && SameBuild(place.build, build) &&
            !StillMapped(place.inside, reinterpret_cast<std::uintptr_t>(self))) {
            void* const records = place.records;
            place.records = nullptr;
            place.taken.store(0, std::memory_order_release);
            return records;
        }
    }
    return nullptr;
}

#if defined(NIMBREL_TEST_DIRECT_THREAD_END)
// Runs place `client`'s thread-end function on the calling thread, as the C
// library would at its end: a test may then race one against a close many
// thousands of times a second.
NIMBREL_THREAD_END_API void NimbrelTestRunThreadEnd(unsigned client, void* value) {
    destructors[client](value);
}
#endif

#if defined(NIMBREL_FAULT_HOLD_BEFORE_COUNT)
// The test variant's gate: closed while `closed` is not 0.
NIMBREL_THREAD_END_API void NimbrelTestCloseGate(int closed) { gateClosed.store(closed); }

// How many thread ends the closed gate holds now.
NIMBREL_THREAD_END_API int NimbrelTestHeldAtGate() { return heldAtGate.load(); }
#endif

}  // extern "C"
