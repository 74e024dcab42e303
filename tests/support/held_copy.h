// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Holds a thread inside a library operation: while a HeldCopy lives, the
// library's copy of `value` (a Set's value or a Push's text) waits until
// Release(). Global operations copy under their store's lock, so this keeps
// that lock taken. How the copy is caught differs by platform
// (held_copy_*.cpp).
#ifndef NIMBREL_TESTS_HELD_COPY_H
#define NIMBREL_TESTS_HELD_COPY_H

#include <string>

class HeldCopy {
public:
    // A value long enough to be caught on every platform.
    static std::string MakeValue();

    explicit HeldCopy(const std::string& value);
    ~HeldCopy();
    HeldCopy(const HeldCopy&) = delete;
    HeldCopy& operator=(const HeldCopy&) = delete;

    // Waits until some thread is held.
    void WaitUntilHeld();
    // Lets the held thread, and any later one, go on.
    void Release();
};

#endif  // NIMBREL_TESTS_HELD_COPY_H
