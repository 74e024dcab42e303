// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Ends the process while another thread is inside a global operation, holding
// the map store's lock and never letting go. The process must still end, and
// promptly. Prints "holding" just before main returns.
#include <cstdio>
#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>

#include "support/held_copy.h"

namespace {
HeldCopy* hold = nullptr;  // never released
}  // namespace

int main() {
    const std::string value = HeldCopy::MakeValue();
    hold = new HeldCopy(value);
    std::thread([&value] { Nimbrel::GlobalContext::Map::Set(1, value); }).detach();
    hold->WaitUntilHeld();
    std::puts("holding");
    std::fflush(stdout);
    return 0;
}
