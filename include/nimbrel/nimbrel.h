// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Nimbrel keeps the context data of a logging framework for its other modules.
//
// It holds:
//   - process-wide properties and per-thread properties: strings under
//     unsigned 64-bit keys;
//   - a process-wide and a per-thread nested context stack; peek and pop hand
//     out the composed path of the top level;
//   - three per-thread scratch buffers that callers fill themselves.
//
//   Nimbrel::ThreadContext::Stack::Push("request 42");
//   Nimbrel::ThreadContext::Stack::Push("db");
//   Nimbrel::ThreadContext::Stack::Peek();   // "[0] request 42->[1] db"
//   Nimbrel::GlobalContext::Stack::Push("service");
//   Nimbrel::GlobalContext::Stack::Push("worker");
//   Nimbrel::GlobalContext::Stack::Peek();   // "service->worker"
//
// Absence is not an error: a missing key, an empty stack or a thread that has
// not stored anything yet gives an empty string. Failures are standard
// exceptions (std::bad_alloc, std::length_error, std::system_error); a failed
// change leaves the context as it was. Every function may be called from any
// thread while the library is loaded. One that comes after the library's
// teardown, from a thread still running while the process ends, finds nothing
// and keeps nothing, and a buffer Get still returns a usable buffer; none may
// race the unloading (dlclose, FreeLibrary) itself. Every function leaves
// errno, and on Windows GetLastError(), as the caller had them.
#ifndef NIMBREL_NIMBREL_H
#define NIMBREL_NIMBREL_H

#include <nimbrel/version.h>

#include <cstdint>
#include <string>

#if defined(_WIN32)
# if defined(NIMBREL_BUILDING)
#  define NIMBREL_API __declspec(dllexport)
# else
#  define NIMBREL_API __declspec(dllimport)
# endif
#else
# define NIMBREL_API __attribute__((visibility("default")))
#endif

namespace Nimbrel {

// ---------------------------------------------------------------------------
// Process-wide context: shared by every thread, each operation under the lock
// of its own store. A lock that cannot be taken raises std::system_error.
// ---------------------------------------------------------------------------
namespace GlobalContext {

// Process-wide properties. A key, once set, stays until the library unloads.
class Map {
public:
    // A copy of the value under `key`, or "" if it was never set.
    NIMBREL_API static std::string Get(std::uint64_t key);
    // Stores a copy of `value` under `key`. If the copy fails, a key that was
    // present keeps its old value and a new key stays with an empty value.
    NIMBREL_API static void Set(std::uint64_t key, const std::string& value);

    NIMBREL_API Map& operator=(const Map& other) noexcept;
    NIMBREL_API Map& operator=(Map&& other) noexcept;
};

// The process-wide context stack. Paths join the texts with "->": "a->b".
class Stack {
public:
    // Adds a level on top of whatever is there, whichever thread pushed it.
    // On failure the stack is as it was.
    NIMBREL_API static void Push(const std::string& text);
    // The top level's path, or "" if the stack is empty.
    NIMBREL_API static std::string Peek();
    // Removes the top level and returns its path, or "" if the stack is empty.
    NIMBREL_API static std::string Pop();

    NIMBREL_API Stack& operator=(const Stack& other) noexcept;
    NIMBREL_API Stack& operator=(Stack&& other) noexcept;
};

}  // namespace GlobalContext

// ---------------------------------------------------------------------------
// Per-thread context: seen by the calling thread alone, no locks. A thread's
// context is made on its first Set, Push or buffer Get, and is destroyed when
// the thread ends. Reading and clearing never make it. Calls that other
// modules' thread-end code makes on the thread after that are late calls.
// ---------------------------------------------------------------------------
namespace ThreadContext {

// The calling thread's properties.
class Map {
public:
    // A copy of the value under `key`, or "" if the thread never set it.
    NIMBREL_API static std::string Get(std::uint64_t key);
    // Stores a copy of `value` under `key`. If the copy fails, a key that was
    // present keeps its old value and a new key stays with an empty value.
    NIMBREL_API static void Set(std::uint64_t key, const std::string& value);
    // Removes every property of the thread; its stack and buffers stay.
    NIMBREL_API static void Clear();

    NIMBREL_API Map& operator=(const Map& other) noexcept;
    NIMBREL_API Map& operator=(Map&& other) noexcept;
};

// The calling thread's context stack. Paths number the levels from 0:
// "[0] a->[1] b".
class Stack {
public:
    // Adds a level; on failure the stack is as it was.
    NIMBREL_API static void Push(const std::string& text);
    // The top level's path, or "" if the stack is empty.
    NIMBREL_API static std::string Peek();
    // Removes the top level and returns its path, or "" if the stack is empty.
    NIMBREL_API static std::string Pop();
    // Removes every level; the next Push is level 0 again.
    NIMBREL_API static void Clear();

    NIMBREL_API Stack& operator=(const Stack& other) noexcept;
    NIMBREL_API Stack& operator=(Stack&& other) noexcept;
};

// Scratch buffers of the calling thread. Get makes the buffer on first use and
// then always returns the same pointer; it stays valid until the thread ends
// (or, on the thread that unloads the library, until the unload). Size gives
// the buffer's length in bytes and never touches the thread's context.

// Message buffer, 16384 bytes; keeps what the thread wrote into it.
class TLSMessage {
public:
    NIMBREL_API static char* Get();
    NIMBREL_API static int Size() noexcept;

    NIMBREL_API TLSMessage& operator=(const TLSMessage& other) noexcept;
    NIMBREL_API TLSMessage& operator=(TLSMessage&& other) noexcept;
};

// Layout buffer, 1024 bytes; every Get sets its first byte to NUL.
class TLSLayout {
public:
    NIMBREL_API static char* Get();
    NIMBREL_API static int Size() noexcept;

    NIMBREL_API TLSLayout& operator=(const TLSLayout& other) noexcept;
    NIMBREL_API TLSLayout& operator=(TLSLayout&& other) noexcept;
};

// Internal buffer, 16384 bytes; keeps what the thread wrote into it.
class TLSInternal {
public:
    NIMBREL_API static char* Get();
    NIMBREL_API static int Size() noexcept;

    NIMBREL_API TLSInternal& operator=(const TLSInternal& other) noexcept;
    NIMBREL_API TLSInternal& operator=(TLSInternal&& other) noexcept;
};

}  // namespace ThreadContext
}  // namespace Nimbrel

#endif  // NIMBREL_NIMBREL_H
