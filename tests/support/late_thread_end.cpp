#include "late_thread_end.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include <nimbrel/nimbrel.h>

namespace {

using namespace Nimbrel::ThreadContext;

std::mutex seenLock;
LateThreadEndSeen seen;

// The platform clears the value before each call. The first call arms the key
// again, so that the second one comes in a later round of key destructors,
// after the library's own, whichever key is older.
void OnThreadEnd(void* value);

struct LateKey {
    pthread_key_t key{};
    LateKey() { pthread_key_create(&key, &OnThreadEnd); }
};
LateKey lateKey;

void OnThreadEnd(void* value) {
    if (value != nullptr && std::strcmp(static_cast<const char*>(value), "first") == 0) {
        static const char second[] = "second";
        pthread_setspecific(lateKey.key, second);
        return;
    }
    LateThreadEndSeen found;
    found.ran = true;
    found.top = Stack::Peek();
    found.property = Map::Get(1);
    // Context made anew here is the library's to free in a later round.
    Stack::Push("late");
    Map::Set(1, std::string(100, 'l'));
    std::memset(TLSMessage::Get(), 'l', static_cast<std::size_t>(TLSMessage::Size()));
    const std::lock_guard<std::mutex> hold(seenLock);
    seen = found;
}

}  // namespace

void ArmLateThreadEnd() {
    static const char first[] = "first";
    pthread_setspecific(lateKey.key, first);
}

LateThreadEndSeen LastLateThreadEnd() {
    const std::lock_guard<std::mutex> hold(seenLock);
    return seen;
}
