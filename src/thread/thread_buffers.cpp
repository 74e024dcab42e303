// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "frame/late_buffers.h"
#include "frame/tls_context.h"
#include "platform/platform.h"

namespace Nimbrel::ThreadContext {
namespace {

using BufferField = std::unique_ptr<char[]> TLSContext::*;
using LateBuffer = char* (*)(LateBuffers&);

// Makes the buffer on first use, with a NUL first byte and the rest left as
// allocated. The field is set only once the allocation has succeeded, so the
// next Get after a failed one simply tries again. Kept out of line, so that
// the Get of a buffer that exists needs no stack frame.
[[gnu::noinline]] char* MakeBuffer(BufferField field, int size, LateBuffer late) {
    const Platform::KeptErrorCode keptErrorCode;
    TLSContext* current = TLSContext::ObtainCurrent();
    if (current == nullptr) {
        return late(LateBuffersOfThisThread());
    }
    std::unique_ptr<char[]>& buffer = current->*field;
    if (!buffer) {
        buffer.reset(new char[static_cast<std::size_t>(size)]);
        buffer[0] = '\0';
    }
    return buffer.get();
}

char* ObtainBuffer(BufferField field, int size, LateBuffer late) {
    TLSContext* current = TLSContext::FindCurrent();
    if (current != nullptr && current->*field) {
        return (current->*field).get();
    }
    return MakeBuffer(field, size, late);
}

}  // namespace

char* TLSMessage::Get() {
    return ObtainBuffer(&TLSContext::messageBuffer, kMessageSize,
                        [](LateBuffers& late) { return late.message; });
}
int TLSMessage::Size() noexcept { return kMessageSize; }
TLSMessage& TLSMessage::operator=(const TLSMessage&) noexcept { return *this; }
TLSMessage& TLSMessage::operator=(TLSMessage&&) noexcept { return *this; }

// Late callers without buffers of their own share the spare one, so its first
// byte is reset atomically; relaxed, as what is in a shared buffer is
// anyone's.
char* TLSLayout::Get() {
    char* buffer =
        ObtainBuffer(&TLSContext::layoutBuffer, kLayoutSize, [](LateBuffers& late) { return late.layout; });
    std::atomic_ref<char>(buffer[0]).store('\0', std::memory_order_relaxed);
    return buffer;
}
int TLSLayout::Size() noexcept { return kLayoutSize; }
TLSLayout& TLSLayout::operator=(const TLSLayout&) noexcept { return *this; }
TLSLayout& TLSLayout::operator=(TLSLayout&&) noexcept { return *this; }

char* TLSInternal::Get() {
    return ObtainBuffer(&TLSContext::internalBuffer, kInternalSize,
                        [](LateBuffers& late) { return late.internal; });
}
int TLSInternal::Size() noexcept { return kInternalSize; }
TLSInternal& TLSInternal::operator=(const TLSInternal&) noexcept { return *this; }
TLSInternal& TLSInternal::operator=(TLSInternal&&) noexcept { return *this; }

}  // namespace Nimbrel::ThreadContext
