// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include <cstddef>
#include <cstdint>

#include "frame/tls_context.h"
#include "platform/platform.h"

namespace Nimbrel::ThreadContext {
namespace {

constexpr std::size_t kMaxDigits = 20;  // of an unsigned 64-bit number

// Writes `level` in decimal, without sign or padding, ending at `end`.
char* FormatLevel(std::uint64_t level, char* end) noexcept {
    char* first = end;
    do {
        *--first = static_cast<char>('0' + level % 10);
        level /= 10;
    } while (level != 0);
    return first;
}

// "[n] text" on an empty stack, "<top path>->[n] text" above a top level.
String ComposePath(const ContextStack& stack, const String& text) {
    char digits[kMaxDigits];
    char* const digitsEnd = digits + kMaxDigits;
    const char* const level = FormatLevel(stack.size(), digitsEnd);
    const auto levelLength = static_cast<std::size_t>(digitsEnd - level);

    String path;
    if (stack.empty()) {
        path.reserve(text.size() + levelLength + 3);
    } else {
        const String& top = stack.back().path;
        path.reserve(top.size() + text.size() + levelLength + 5);
        path.append(top).append("->", 2);
    }
    path.append(1, '[').append(level, levelLength).append("] ", 2).append(text);
    return path;
}

}  // namespace

// Making the record keeps the error codes itself. A push allocates anyway,
// so it first frees what thread ends set aside.
void Stack::Push(const std::string& text) {
    if (TLSContext* current = TLSContext::ObtainCurrent()) {
        TLSContext::FreeEndedIfAny();
        const Platform::KeptErrorCode keptErrorCode(current->errorCodes);
        PushEntry(current->stack, text, ComposePath(current->stack, text));
    }
}

std::string Stack::Peek() {
    const TLSContext* current = TLSContext::FindCurrentOrFreeEnded();
    return current == nullptr ? std::string() : PeekPath(current->stack, current->errorCodes);
}

std::string Stack::Pop() {
    TLSContext* current = TLSContext::FindCurrentOrFreeEnded();
    return current == nullptr ? std::string() : PopPath(current->stack, current->errorCodes);
}

// clear() frees every entry and every block but the one an empty deque holds
// anyway, and cannot fail; a host's free may change the error codes.
void Stack::Clear() {
    if (TLSContext* current = TLSContext::FindCurrentOrFreeEnded()) {
        const Platform::KeptErrorCode keptErrorCode(current->errorCodes);
        current->stack.clear();
    }
}

Stack& Stack::operator=(const Stack&) noexcept { return *this; }
Stack& Stack::operator=(Stack&&) noexcept { return *this; }

}  // namespace Nimbrel::ThreadContext
