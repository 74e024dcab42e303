// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include "global/global_stores.h"
#include "platform/platform.h"

namespace Nimbrel::GlobalContext {
namespace {

// The bottom level's path is its text; each level above adds "->" and its text.
String ComposePath(const ContextStack& stack, const String& text) {
    if (stack.empty()) {
        // The bottom level has nothing to be joined to, so it gets no arrow.
        return text;
    }
    const String& top = stack.back().path;
    String path;
    // Room for the whole path at once, 2 being the length of "->": on top of "a->b", text "c"
    // needs 4 + 2 + 1 = 7 characters, and the appends then never reallocate.
    path.reserve(top.size() + 2 + text.size());
    path.append(top).append("->", 2).append(text);
    return path;
}

}  // namespace

void Stack::Push(const std::string& text) {
    const Platform::KeptErrorCode keptErrorCode;  // from before the wait for the lock
    const StoreAccess access(*GlobalStackStore);
    if (ContextStack* stack = access.Container()) {
        PushEntry(*stack, text, ComposePath(*stack, text));
    }
}

std::string Stack::Peek() {
    const Platform::KeptErrorCode keptErrorCode;  // from before the wait for the lock
    const StoreAccess access(*GlobalStackStore);
    const ContextStack* stack = access.Container();
    return stack == nullptr ? std::string() : PeekPath(*stack, Platform::ThreadErrorCodes{});
}

std::string Stack::Pop() {
    const Platform::KeptErrorCode keptErrorCode;  // from before the wait for the lock
    const StoreAccess access(*GlobalStackStore);
    ContextStack* stack = access.Container();
    return stack == nullptr ? std::string() : PopPath(*stack, Platform::ThreadErrorCodes{});
}

// The entries live in GlobalStackStore, not in this object, so assignment has nothing to copy or
// move.
Stack& Stack::operator=(const Stack&) noexcept { return *this; }
Stack& Stack::operator=(Stack&&) noexcept { return *this; }

}  // namespace Nimbrel::GlobalContext
