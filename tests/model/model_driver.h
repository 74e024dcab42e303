// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Drives the library and the reference model with the same operations and
// compares every result. The random test and the fuzzer share it.
#ifndef NIMBREL_TESTS_MODEL_MODEL_DRIVER_H
#define NIMBREL_TESTS_MODEL_MODEL_DRIVER_H

#include <cstdint>
#include <string>

#include "reference_model.h"

namespace Model {

// The library's eighteen operations.
enum class Operation : std::uint8_t {
    GlobalMapGet,
    GlobalMapSet,
    GlobalStackPush,
    GlobalStackPeek,
    GlobalStackPop,
    ThreadMapGet,
    ThreadMapSet,
    ThreadMapClear,
    ThreadStackPush,
    ThreadStackPeek,
    ThreadStackPop,
    ThreadStackClear,
    MessageGet,
    LayoutGet,
    InternalGet,
    MessageSize,
    LayoutSize,
    InternalSize,
    Count
};

bool IsGlobal(Operation operation);

struct Step {
    Operation operation;
    std::uint64_t key;
    std::string text;  // a value or a pushed text
};

// One thread's view: its own thread state, and the global state that it
// shares with the others (the caller serialises global steps).
class Driver {
public:
    Driver(ThreadState& thread, GlobalState& global) : thread(thread), global(global) {}

    // Runs the step on both; returns an empty string if they agree, or what
    // differed.
    std::string Run(const Step& step);

private:
    std::string RunBuffer(Buffer buffer, char* pointer);

    ThreadState& thread;
    GlobalState& global;
};

// Makes steps from a byte string: the fuzzer's input, or a random test's.
class StepReader {
public:
    StepReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

    bool Next(Step& step);

private:
    std::uint8_t Byte();

    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

}  // namespace Model

#endif  // NIMBREL_TESTS_MODEL_MODEL_DRIVER_H
