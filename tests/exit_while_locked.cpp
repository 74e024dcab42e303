// Ends the process while another thread is inside a global operation, holding
// the map store's lock and never letting go. The process must still end, and
// promptly (the test that runs this has a time limit).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include <nimbrel/nimbrel.h>

#include "support/alloc_control.h"

namespace {

constexpr std::size_t kHeldLength = 300007;
std::atomic<bool> held{false};

void HoldForEver(std::size_t size) {
    if (size == kHeldLength + 1) {
        held = true;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
}

}  // namespace

int main() {
    const std::string value(kHeldLength, 'x');
    AllocControl::SetHook(&HoldForEver);
    std::thread([&value] { Nimbrel::GlobalContext::Map::Set(1, value); }).detach();
    while (!held) {
        std::this_thread::yield();
    }
    return 0;
}
