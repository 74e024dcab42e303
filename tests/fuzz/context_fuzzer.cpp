// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// libFuzzer target: each input is a sequence of operations (as read by
// Model::StepReader), run on the library and the reference model together.
// A difference aborts, which the fuzzer reports with the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nimbrel/nimbrel.h>

#include "model/model_driver.h"

namespace {

// The global map cannot be emptied, so its model lives as long as the
// process; the stacks and the thread's properties start empty for each input.
Model::GlobalState global;
Model::ThreadState thread;

void StartInput() {
    while (!global.stack.paths.empty()) {
        Nimbrel::GlobalContext::Stack::Pop();
        global.stack.Pop();
    }
    Nimbrel::ThreadContext::Map::Clear();
    Nimbrel::ThreadContext::Stack::Clear();
    thread.properties.clear();
    thread.stack.paths.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StartInput();
    Model::Driver driver(thread, global);
    Model::StepReader reader(data, size);
    Model::Step step;
    while (reader.Next(step)) {
        const std::string difference = driver.Run(step);
        if (!difference.empty()) {
            std::fprintf(stderr, "divergence: %s\n", difference.c_str());
            std::abort();
        }
    }
    return 0;
}
