// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Catches the copy at its allocation: the replaced operator new sees every
// allocation of the library.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "alloc_control.h"
#include "held_copy.h"

namespace {

std::atomic<std::size_t> heldSize{0};

// Never destroyed: a thread may still be held when the process exits.
struct HoldState {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};
HoldState& State() {
    static HoldState* const state = new HoldState;
    return *state;
}

void HoldMatching(std::size_t size) {
    if (size != heldSize.load(std::memory_order_acquire)) {
        return;
    }
    HoldState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.held = true;
    state.changed.notify_all();
    state.changed.wait(lock, [&state] { return state.released; });
}

}  // namespace

std::string HeldCopy::MakeValue() { return std::string((1u << 20) + 7, 'h'); }

HeldCopy::HeldCopy(const std::string& value) {
    HoldState& state = State();
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.held = false;
        state.released = false;
    }
    heldSize.store(value.size() + 1, std::memory_order_release);
    AllocControl::SetHook(&HoldMatching);
}

HeldCopy::~HeldCopy() {
    Release();
    AllocControl::SetHook(nullptr);
    heldSize.store(0, std::memory_order_release);
}

void HeldCopy::WaitUntilHeld() {
    HoldState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&state] { return state.held; });
}

void HeldCopy::Release() {
    HoldState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.released = true;
    state.changed.notify_all();
}
