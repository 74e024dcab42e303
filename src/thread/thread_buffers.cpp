#include <nimbrel/nimbrel.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "frame/tls_context.h"
#include "platform/platform.h"

namespace Nimbrel::ThreadContext {
namespace {

constexpr int kMessageSize = 16384;
constexpr int kLayoutSize = 1024;
constexpr int kInternalSize = 16384;

// What a buffer Get hands out once the slot is closed (a thread still running
// while the process ends), when no record can be kept: never freed, never
// read by the library, and shared by every such late caller.
char lateMessage[kMessageSize];
char lateLayout[kLayoutSize];
char lateInternal[kInternalSize];

using BufferField = std::unique_ptr<char[]> TLSContext::*;

// Makes the buffer on first use, with a NUL first byte and the rest left as
// allocated. The field is set only once the allocation has succeeded, so the
// next Get after a failed one simply tries again. Kept out of line, so that
// the Get of a buffer that exists needs no stack frame.
[[gnu::noinline]] char* MakeBuffer(BufferField field, int size, char* late) {
    const Platform::KeptErrorCode keptErrorCode;
    TLSContext* current = TLSContext::ObtainCurrent();
    if (current == nullptr) {
        return late;
    }
    std::unique_ptr<char[]>& buffer = current->*field;
    if (!buffer) {
        buffer.reset(new char[static_cast<std::size_t>(size)]);
        buffer[0] = '\0';
    }
    return buffer.get();
}

char* ObtainBuffer(BufferField field, int size, char* late) {
    TLSContext* current = TLSContext::FindCurrent();
    if (current != nullptr && current->*field) {
        return (current->*field).get();
    }
    return MakeBuffer(field, size, late);
}

}  // namespace

char* TLSMessage::Get() { return ObtainBuffer(&TLSContext::messageBuffer, kMessageSize, lateMessage); }
int TLSMessage::Size() noexcept { return kMessageSize; }
TLSMessage& TLSMessage::operator=(const TLSMessage&) noexcept { return *this; }
TLSMessage& TLSMessage::operator=(TLSMessage&&) noexcept { return *this; }

// Late callers may share the buffer, so its first byte is reset atomically.
char* TLSLayout::Get() {
    char* buffer = ObtainBuffer(&TLSContext::layoutBuffer, kLayoutSize, lateLayout);
    std::atomic_ref<char>(buffer[0]).store('\0', std::memory_order_relaxed);
    return buffer;
}
int TLSLayout::Size() noexcept { return kLayoutSize; }
TLSLayout& TLSLayout::operator=(const TLSLayout&) noexcept { return *this; }
TLSLayout& TLSLayout::operator=(TLSLayout&&) noexcept { return *this; }

char* TLSInternal::Get() { return ObtainBuffer(&TLSContext::internalBuffer, kInternalSize, lateInternal); }
int TLSInternal::Size() noexcept { return kInternalSize; }
TLSInternal& TLSInternal::operator=(const TLSInternal&) noexcept { return *this; }
TLSInternal& TLSInternal::operator=(TLSInternal&&) noexcept { return *this; }

}  // namespace Nimbrel::ThreadContext
