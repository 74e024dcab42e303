// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "late_thread_end.h"

#include <pthread.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <nimbrel/nimbrel.h>

namespace {

using namespace Nimbrel::ThreadContext;

std::mutex seenLock;
LateThreadEndSeen seen;
thread_local LateThreadEndSeen seenHere;

// A key of this library's, whose destructor is its late thread-end code.
struct ThreadEndKey {
    pthread_key_t key{};
    explicit ThreadEndKey(void (*destructor)(void*)) { pthread_key_create(&key, destructor); }
};

// The platform clears the value before each call. The first call only arms
// the key again, so that the calls into the library come in later rounds of
// key destructors, after the library's own, whichever key is older.
void OnThreadEnd(void* value);
ThreadEndKey lateKey(&OnThreadEnd);

// ThreadSanitizer ends its own state of a thread in the last round, after
// which no watched code may run there.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 3;
#else
constexpr int kRounds = 4;  // glibc's PTHREAD_DESTRUCTOR_ITERATIONS
#endif

const char kFirst[] = "first";
const char kLater[] = "later";

template <std::size_t size>
void Keep(char (&target)[size], const std::string& text) {
    std::strncpy(target, text.c_str(), size - 1);
}

bool Writable(char* buffer, int size) {
    if (buffer == nullptr) {
        return false;
    }
    std::memset(buffer, 'l', static_cast<std::size_t>(size));
    return true;
}

// The key is armed again while rounds remain, and the first call only arms
// (see above), so that the calls that act come after the library's own
// round. True where this call is one to act in.
bool ArmAgainAndAct(pthread_key_t key, int roundsActed, const void* value) {
    if (roundsActed + 2 < kRounds) {
        pthread_setspecific(key, kLater);
    }
    return value != kFirst;
}

void OnThreadEnd(void* value) {
    LateThreadEndSeen& found = seenHere;
    if (!ArmAgainAndAct(lateKey.key, found.rounds, value)) {
        return;
    }
    if (found.rounds++ == 0) {
        Keep(found.top, Stack::Peek());
        Keep(found.property, Map::Get(1));
        found.buffersUsable = true;
    }
    Stack::Push("late");
    Map::Set(1, std::string(100, 'l'));
    const std::string kept = Map::Get(1);
    if (!kept.empty()) {
        Keep(found.kept, kept);
    }
    found.buffersUsable = found.buffersUsable && Writable(TLSMessage::Get(), TLSMessage::Size()) &&
                          Writable(TLSLayout::Get(), TLSLayout::Size()) &&
                          Writable(TLSInternal::Get(), TLSInternal::Size());
    const std::lock_guard<std::mutex> hold(seenLock);
    seen = found;
}

// The buffer-checking late code, on a key of its own with the same rounds.
std::atomic<long> checksMade{0};
std::atomic<long> checksForeign{0};
std::atomic<unsigned> lastMark{0};

struct CheckState {
    int rounds = 0;
    char mark = 0;
};
thread_local CheckState checkHere;

void OnThreadEndCheck(void* value);
ThreadEndKey checkKey(&OnThreadEndCheck);

bool Holds(const char* buffer, int size, char mark) {
    for (int i = 0; i < size; ++i) {
        if (buffer[i] != mark) {
            return false;
        }
    }
    return true;
}

void OnThreadEndCheck(void* value) {
    CheckState& state = checkHere;
    if (!ArmAgainAndAct(checkKey.key, state.rounds, value)) {
        return;
    }
    ++state.rounds;
    char* const buffers[] = {TLSMessage::Get(), TLSLayout::Get(), TLSInternal::Get()};
    const int sizes[] = {TLSMessage::Size(), TLSLayout::Size(), TLSInternal::Size()};
    for (int i = 0; i < 3; ++i) {
        std::memset(buffers[i], state.mark, static_cast<std::size_t>(sizes[i]));
    }
    sched_yield();
    for (int i = 0; i < 3; ++i) {
        ++checksMade;
        if (!Holds(buffers[i], sizes[i], state.mark)) {
            ++checksForeign;
        }
    }
}

}  // namespace

void ArmLateThreadEnd() { pthread_setspecific(lateKey.key, kFirst); }

void ArmLateBufferCheck() {
    // Never 0: a fresh buffer's first byte is.
    checkHere.mark = static_cast<char>(1 + lastMark.fetch_add(1) % 255);
    pthread_setspecific(checkKey.key, kFirst);
}

LateBufferChecks LateBufferChecksMade() { return {checksMade.load(), checksForeign.load()}; }

LateThreadEndSeen LastLateThreadEnd() {
    const std::lock_guard<std::mutex> hold(seenLock);
    return seen;
}

int LateThreadEndRounds() { return kRounds - 1; }
