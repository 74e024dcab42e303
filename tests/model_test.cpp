// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Random sequences of all eighteen operations, on several threads at once,
// each result compared with the reference model. The global steps of all
// threads are serialised so that one model of the global context holds.
//
// NIMBREL_MODEL_SEED and NIMBREL_MODEL_SECONDS choose the seed and how long
// to run (default 5 seconds).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nimbrel/nimbrel.h>

#include "model/model_driver.h"

namespace {

std::uint64_t Setting(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value == nullptr ? fallback : std::strtoull(value, nullptr, 10);
}

TEST(ModelBasedRandom, EveryResultMatchesTheModel) {
    constexpr int kThreads = 4;
    constexpr std::size_t kStepsPerRound = 64;
    const std::uint64_t seed = Setting("NIMBREL_MODEL_SEED", 20261222);
    const auto budget = std::chrono::seconds(Setting("NIMBREL_MODEL_SECONDS", 5));
    const auto deadline = std::chrono::steady_clock::now() + budget;

    Model::GlobalState global;
    std::mutex globalSteps;
    std::atomic<std::uint64_t> steps{0};
    std::atomic<std::uint64_t> divergences{0};

    auto runThread = [&](int index) {
        Model::ThreadState thread;
        Model::Driver driver(thread, global);
        std::mt19937_64 random(seed + static_cast<std::uint64_t>(index));
        std::vector<std::uint8_t> bytes;
        while (std::chrono::steady_clock::now() < deadline && divergences == 0) {
            bytes.resize(kStepsPerRound * 8);
            for (std::uint8_t& byte : bytes) {
                byte = static_cast<std::uint8_t>(random());
            }
            Model::StepReader reader(bytes.data(), bytes.size());
            Model::Step step;
            while (reader.Next(step)) {
                std::unique_lock<std::mutex> serialised(globalSteps, std::defer_lock);
                if (Model::IsGlobal(step.operation)) {
                    serialised.lock();
                }
                const std::string difference = driver.Run(step);
                ++steps;
                if (!difference.empty()) {
                    ++divergences;
                    ADD_FAILURE() << "seed " << seed << ", thread " << index << ", step " << steps << ": "
                                  << difference;
                    return;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(runThread, i);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(divergences.load(), 0u);
    EXPECT_GT(steps.load(), 0u);
    std::cout << "seed " << seed << ": " << steps << " operations on " << kThreads << " threads, "
              << divergences << " divergences\n";
    RecordProperty("operations", std::to_string(steps.load()));
}

}  // namespace
