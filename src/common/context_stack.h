// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Context stacks: each level keeps its text and its composed path. The
// per-thread and the process-wide stacks share this type and differ only in
// how a path is composed.
#ifndef NIMBREL_COMMON_CONTEXT_STACK_H
#define NIMBREL_COMMON_CONTEXT_STACK_H

#include <deque>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace Nimbrel {

using String = std::string;

struct StackEntry {
    String text;  // kept with its level, never handed out
    String path;  // what Peek and Pop hand out
};

// The back is the top of the stack.
using ContextStack = std::deque<StackEntry>;

// Both Strings of the entry are complete before it joins the stack, and a
// deque that cannot grow is left as it was.
inline void PushEntry(ContextStack& stack, const String& text, String&& path) {
    stack.push_back(StackEntry{text, std::move(path)});
}

// `errorCodes` are the calling thread's, or not known yet; by reference, so
// that they are read only where a copy is made.
inline String PeekPath(const ContextStack& stack, const Platform::ThreadErrorCodes& errorCodes) {
    if (stack.empty()) {
        return String();
    }
    const Platform::KeptErrorCode keptErrorCode(errorCodes);  // the copy may allocate
    return stack.back().path;
}

// The top path is moved out rather than copied: nothing here can fail, so the
// stack is never left half-changed. It only frees memory, but a host's free
// may change the error codes, so they are kept where it frees. One String is
// returned on every path, so that it is made where the caller wants it.
inline String PopPath(ContextStack& stack, const Platform::ThreadErrorCodes& errorCodes) noexcept {
    String path;
    if (!stack.empty()) {
        const Platform::KeptErrorCode keptErrorCode(errorCodes);
        path.swap(stack.back().path);
        stack.pop_back();
    }
    return path;
}

}  // namespace Nimbrel

#endif  // NIMBREL_COMMON_CONTEXT_STACK_H
