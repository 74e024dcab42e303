// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A reference model of the library's behaviour, small enough to be obviously
// right: what every operation returns, and how it changes the context.
#ifndef NIMBREL_TESTS_MODEL_REFERENCE_MODEL_H
#define NIMBREL_TESTS_MODEL_REFERENCE_MODEL_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Model {

using Properties = std::map<std::uint64_t, std::string>;

inline std::string Lookup(const Properties& properties, std::uint64_t key) {
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

// A stack as the list of its paths, bottom first.
struct Stack {
    std::vector<std::string> paths;

    std::string Top() const { return paths.empty() ? std::string() : paths.back(); }
    std::string Pop() {
        std::string top = Top();
        if (!paths.empty()) {
            paths.pop_back();
        }
        return top;
    }
};

// "[0] a->[1] b": every level numbered from 0.
// Built up in place: GCC 12 at C++20 takes `"[" + std::string&&` for a
// memcpy that may overlap (-Wrestrict), a false positive.
inline void PushThreadLevel(Stack& stack, const std::string& text) {
    std::string level = "[";
    level += std::to_string(stack.paths.size());
    level += "] ";
    level += text;
    stack.paths.push_back(stack.paths.empty() ? level : stack.paths.back() + "->" + level);
}

// "a->b": the texts alone.
inline void PushGlobalLevel(Stack& stack, const std::string& text) {
    stack.paths.push_back(stack.paths.empty() ? text : stack.paths.back() + "->" + text);
}

enum Buffer { kMessage, kLayout, kInternal, kBufferCount };

struct ThreadState {
    Properties properties;
    Stack stack;
    std::array<char*, kBufferCount> buffers{};  // as first handed out
};

struct GlobalState {
    Properties properties;
    Stack stack;
};

}  // namespace Model

#endif  // NIMBREL_TESTS_MODEL_REFERENCE_MODEL_H
