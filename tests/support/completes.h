// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_TESTS_COMPLETES_H
#define NIMBREL_TESTS_COMPLETES_H

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

// Whether `body`, run on another thread, completes within a generous bound.
// A body that hangs is left behind and the caller's check fails.
template <class Body>
bool CompletesOnAnotherThread(Body body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body = std::move(body), done] {
        body();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

#endif  // NIMBREL_TESTS_COMPLETES_H
