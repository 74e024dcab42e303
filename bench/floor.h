// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The floor: the library's containers and compositions done inline, with no
// library boundary, doing the least that gives the same results (a pop moves
// the top path out, as the library's does). With the bare call beside it
// (bare_call.h) it is the limit of a library of this design.
#ifndef NIMBREL_BENCH_FLOOR_H
#define NIMBREL_BENCH_FLOOR_H

#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Floor {

// Keeps a stack, a property map and three buffers for each thread, and one locked map and one
// locked stack for the whole process. A stack entry holds its own text and the full path down to
// it, so a push extends the path below it and a peek or pop needs only the top. Thread functions
// that write, and Buffer, create the record through Obtain; those that read or pop return an empty
// string when there is none. Destroy has to run on the thread whose record it frees. The global
// functions hold their lock for the whole call and hand back strings of their own.
struct Entry {
    std::string text;
    std::string path;
};

// The buffers stay null until Buffer is first asked for them, so a thread that only pushes does
// not pay for them.
struct Record {
    std::unique_ptr<char[]> messageBuffer;
    std::unique_ptr<char[]> layoutBuffer;
    std::unique_ptr<char[]> internalBuffer;
    std::map<std::uint64_t, std::string> properties;
    std::deque<Entry> stack;
};

// Owns the record although it is a plain pointer: a thread's end does not free it, only Destroy
// does.
inline thread_local Record* current = nullptr;

inline Record* Obtain() {
    if (current == nullptr) {
        current = new Record();
    }
    return current;
}

// Frees the calling thread's record, as the thread-end event would.
inline void Destroy() {
    delete current;
    // Without this, Obtain would hand out the freed record; with it, a later call starts a new one
    // and a second Destroy does nothing.
    current = nullptr;
}

// Numbers each level by the depth before the push: "b" pushed on "[0] a" gives "[0] a->[1] b".
inline void ThreadPush(const std::string& text) {
    Record* record = Obtain();
    const std::size_t depth = record->stack.size();
    std::string path;
    if (depth == 0) {
        path.reserve(text.size() + 10);
    } else {
        const std::string& top = record->stack.back().path;
        // The 10 covers "->", "[", "] " and five digits of depth; a longer number only makes the
        // string grow again.
        path.reserve(text.size() + 10 + top.size());
        path.append(top).append("->", 2);
    }
    // Twenty digits hold the largest 64-bit value, so to_chars cannot run out of room. It writes
    // no terminator, hence the explicit length below.
    char digits[20];
    char* const digitsEnd = std::to_chars(digits, digits + sizeof digits, depth).ptr;
    path.append(1, '[')
        .append(digits, static_cast<std::size_t>(digitsEnd - digits))
        .append("] ", 2)
        .append(text);
    record->stack.push_back(Entry{text, std::move(path)});
}

inline std::string ThreadPeek() {
    Record* record = current;
    return record == nullptr || record->stack.empty() ? std::string() : record->stack.back().path;
}

inline std::string ThreadPop() {
    Record* record = current;
    if (record == nullptr || record->stack.empty()) {
        return std::string();
    }
    // The path has to be moved out before pop_back destroys the entry that holds it.
    std::string path = std::move(record->stack.back().path);
    record->stack.pop_back();
    return path;
}

inline void ThreadSet(std::uint64_t key, const std::string& value) {
    auto& properties = Obtain()->properties;
    // One search serves both cases, as it finds the key or the place for it. With keys 1 and 5,
    // setting 3 stops at 5 and inserts before it; setting 5 replaces its value.
    auto entry = properties.lower_bound(key);
    if (entry == properties.end() || entry->first != key) {
        entry = properties.emplace_hint(entry, key, std::string());
    }
    entry->second = value;
}

inline std::string ThreadGet(std::uint64_t key) {
    Record* record = current;
    if (record == nullptr) {
        return std::string();
    }
    const auto found = record->properties.find(key);
    return found == record->properties.end() ? std::string() : found->second;
}

// The field pointer picks which of the record's buffers to use, and size counts only on the call
// that creates it. Later calls return the same pointer with its contents untouched, valid until
// Destroy.
inline char* Buffer(std::unique_ptr<char[]> Record::*field, std::size_t size) {
    std::unique_ptr<char[]>& buffer = Obtain()->*field;
    if (!buffer) {
        buffer.reset(new char[size]);
        buffer[0] = '\0';
    }
    return buffer.get();
}

// Has its own lock, apart from the stack's, so work on one does not hold up the other.
struct GlobalMap {
    std::recursive_mutex lock;
    std::map<std::uint64_t, std::string> properties;
};

struct GlobalStack {
    std::recursive_mutex lock;
    std::deque<Entry> stack;
};

inline GlobalMap globalMap;
inline GlobalStack globalStack;

inline std::string GlobalGet(std::uint64_t key) {
    const std::lock_guard<std::recursive_mutex> guard(globalMap.lock);
    const auto found = globalMap.properties.find(key);
    // The result is copied before guard is released, so another thread's set cannot change the
    // string halfway.
    return found == globalMap.properties.end() ? std::string() : found->second;
}

inline void GlobalSet(std::uint64_t key, const std::string& value) {
    const std::lock_guard<std::recursive_mutex> guard(globalMap.lock);
    auto& properties = globalMap.properties;
    auto entry = properties.lower_bound(key);
    if (entry == properties.end() || entry->first != key) {
        entry = properties.emplace_hint(entry, key, std::string());
    }
    entry->second = value;
}

// Unlike the thread stack, paths here carry no depth numbers: "a" and then "b" gives "a->b".
inline void GlobalPush(const std::string& text) {
    const std::lock_guard<std::recursive_mutex> guard(globalStack.lock);
    auto& stack = globalStack.stack;
    if (stack.empty()) {
        stack.push_back(Entry{text, text});
        return;
    }
    std::string path = stack.back().path;
    path.append("->").append(text);
    stack.push_back(Entry{text, std::move(path)});
}

inline std::string GlobalPeek() {
    const std::lock_guard<std::recursive_mutex> guard(globalStack.lock);
    return globalStack.stack.empty() ? std::string() : globalStack.stack.back().path;
}

inline std::string GlobalPop() {
    const std::lock_guard<std::recursive_mutex> guard(globalStack.lock);
    auto& stack = globalStack.stack;
    if (stack.empty()) {
        return std::string();
    }
    std::string path = std::move(stack.back().path);
    stack.pop_back();
    return path;
}

}  // namespace Floor

#endif  // NIMBREL_BENCH_FLOOR_H
