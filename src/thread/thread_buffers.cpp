// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "frame/tls_context.h"
#include "platform/platform.h"

namespace Nimbrel::ThreadContext {
namespace {

constexpr int kMessageSize = 16384;
constexpr int kLayoutSize = 1024;
constexpr int kInternalSize = 16384;

// Scratch buffers for a thread that asks for one when no record can be kept:
// once the slot is closing (a thread still running while the process ends),
// or after the thread's own end has run (other modules' thread-end code).
// Such a thread gets a set of its own, found by the system's id of the
// thread, as the slot holds no record; it keeps the set while it lives, and
// a set whose thread has gone is given to the next thread that needs one.
// Only beyond kLateSets threads holding sets at once do the others share the
// spare set. Static, so that a late call allocates nothing: the pool is
// kLateSets x 33 KiB of address space.
struct LateBuffers {
    char message[kMessageSize];
    char layout[kLayoutSize];
    char internal[kInternalSize];
};
struct LateSet {
    // The system's id of the thread that holds the set, 0 while never held.
    // Taken with a compare-exchange, so that one taker wins. A holder that
    // has gone runs no more code: the system call that tells so orders its
    // last writes before the next holder's.
    std::atomic<std::uintptr_t> holder{0};
    std::atomic<std::uint64_t> taken{0};  // when it was taken, counted in takings: relaxed
    LateBuffers buffers{};                // used by the holder alone
};
constexpr int kLateSets = 128;
// Built at compile time, all zero, so that loading writes none of it: a page
// of the pool takes memory only once a late thread writes there.
constinit LateSet lateSets[kLateSets];
constinit LateBuffers spareLateBuffers{};
constinit std::atomic<std::uint64_t> lateTakings{0};

LateBuffers& Take(LateSet& set) noexcept {
    set.taken.store(lateTakings.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    set.buffers.message[0] = '\0';
    set.buffers.layout[0] = '\0';
    set.buffers.internal[0] = '\0';
    return set.buffers;
}

// Of the sets whose threads have gone, the one taken longest ago, which is
// also the one most likely to have been seen gone by everyone (joined, say).
// Sets are asked after oldest first, so that finding one mostly costs one
// question to the system.
LateSet* OldestSetOfAGoneThread() noexcept {
    std::array<std::pair<std::uint64_t, LateSet*>, kLateSets> byAge;
    for (int i = 0; i < kLateSets; ++i) {
        byAge[static_cast<std::size_t>(i)] = {lateSets[i].taken.load(std::memory_order_relaxed),
                                              &lateSets[i]};
    }
    std::sort(byAge.begin(), byAge.end());
    for (const auto& [taken, set] : byAge) {
        if (Platform::SystemThreadGone(set->holder.load(std::memory_order_relaxed))) {
            return set;
        }
    }
    return nullptr;
}

LateBuffers& LateBuffersOfThisThread() noexcept {
    const std::uintptr_t self = Platform::CurrentSystemThreadId();
    LateSet* firstFree = nullptr;
    for (LateSet& set : lateSets) {
        const std::uintptr_t holder = set.holder.load(std::memory_order_acquire);
        if (holder == self) {
            return set.buffers;
        }
        if (holder == 0 && firstFree == nullptr) {
            firstFree = &set;
        }
    }
    // Only this thread takes a set for itself, so none of its own can appear
    // meanwhile: the first free or gone one that it wins is its set.
    for (LateSet* set = firstFree; set != nullptr && set < lateSets + kLateSets; ++set) {
        std::uintptr_t expected = 0;
        if (set->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
            return Take(*set);
        }
    }
    while (LateSet* gone = OldestSetOfAGoneThread()) {
        std::uintptr_t expected = gone->holder.load(std::memory_order_relaxed);
        if (Platform::SystemThreadGone(expected) &&
            gone->holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
            return Take(*gone);
        }
    }
    return spareLateBuffers;
}

using BufferField = std::unique_ptr<char[]> TLSContext::*;
using LateBuffer = char* (*)(LateBuffers&);

// Makes the buffer on first use, with a NUL first byte and the rest left as
// allocated. The field is set only once the allocation has succeeded, so the
// next Get after a failed one simply tries again. Kept out of line, so that
// the Get of a buffer that exists needs no stack frame.
[[gnu::noinline]] char* MakeBuffer(BufferField field, int size, LateBuffer late) {
    const Platform::KeptErrorCode keptErrorCode;
    TLSContext* current = TLSContext::ObtainCurrent();
    if (current == nullptr) {
        return late(LateBuffersOfThisThread());
    }
    std::unique_ptr<char[]>& buffer = current->*field;
    if (!buffer) {
        buffer.reset(new char[static_cast<std::size_t>(size)]);
        buffer[0] = '\0';
    }
    return buffer.get();
}

char* ObtainBuffer(BufferField field, int size, LateBuffer late) {
    TLSContext* current = TLSContext::FindCurrent();
    if (current != nullptr && current->*field) {
        return (current->*field).get();
    }
    return MakeBuffer(field, size, late);
}

}  // namespace

char* TLSMessage::Get() {
    return ObtainBuffer(&TLSContext::messageBuffer, kMessageSize,
                        [](LateBuffers& late) { return late.message; });
}
int TLSMessage::Size() noexcept { return kMessageSize; }
TLSMessage& TLSMessage::operator=(const TLSMessage&) noexcept { return *this; }
TLSMessage& TLSMessage::operator=(TLSMessage&&) noexcept { return *this; }

// Late callers without buffers of their own share the spare one, so its first
// byte is reset atomically; relaxed, as what is in a shared buffer is
// anyone's.
char* TLSLayout::Get() {
    char* buffer =
        ObtainBuffer(&TLSContext::layoutBuffer, kLayoutSize, [](LateBuffers& late) { return late.layout; });
    std::atomic_ref<char>(buffer[0]).store('\0', std::memory_order_relaxed);
    return buffer;
}
int TLSLayout::Size() noexcept { return kLayoutSize; }
TLSLayout& TLSLayout::operator=(const TLSLayout&) noexcept { return *this; }
TLSLayout& TLSLayout::operator=(TLSLayout&&) noexcept { return *this; }

char* TLSInternal::Get() {
    return ObtainBuffer(&TLSContext::internalBuffer, kInternalSize,
                        [](LateBuffers& late) { return late.internal; });
}
int TLSInternal::Size() noexcept { return kInternalSize; }
TLSInternal& TLSInternal::operator=(const TLSInternal&) noexcept { return *this; }
TLSInternal& TLSInternal::operator=(TLSInternal&&) noexcept { return *this; }

}  // namespace Nimbrel::ThreadContext
