// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "allocation_view.h"

#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>

namespace AllocControl {

// A global push and pop leaves nothing behind and needs no thread slot.
bool SeesLibraryAllocations() {
    const std::string text(64, 'v');
    const std::size_t before = ThreadAllocations();
    Nimbrel::GlobalContext::Stack::Push(text);
    const std::size_t seen = ThreadAllocations() - before;
    Nimbrel::GlobalContext::Stack::Pop();
    return seen != 0;
}

}  // namespace AllocControl
