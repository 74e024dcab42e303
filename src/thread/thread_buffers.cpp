#include <nimbrel/nimbrel.h>

#include <cstddef>
#include <memory>

#include "frame/tls_context.h"

namespace Nimbrel::ThreadContext {
namespace {

constexpr int kMessageSize = 16384;
constexpr int kLayoutSize = 1024;
constexpr int kInternalSize = 16384;

// Makes the buffer on first use, with a NUL first byte and the rest left as
// allocated. The field is set only once the allocation has succeeded, so the
// next Get after a failed one simply tries again.
char* ObtainBuffer(std::unique_ptr<char[]> TLSContext::*field, int size) {
    std::unique_ptr<char[]>& buffer = TLSContext::ObtainCurrent()->*field;
    if (!buffer) {
        buffer.reset(new char[static_cast<std::size_t>(size)]);
        buffer[0] = '\0';
    }
    return buffer.get();
}

}  // namespace

char* TLSMessage::Get() { return ObtainBuffer(&TLSContext::messageBuffer, kMessageSize); }
int TLSMessage::Size() noexcept { return kMessageSize; }
TLSMessage& TLSMessage::operator=(const TLSMessage&) noexcept { return *this; }
TLSMessage& TLSMessage::operator=(TLSMessage&&) noexcept { return *this; }

char* TLSLayout::Get() {
    char* buffer = ObtainBuffer(&TLSContext::layoutBuffer, kLayoutSize);
    buffer[0] = '\0';
    return buffer;
}
int TLSLayout::Size() noexcept { return kLayoutSize; }
TLSLayout& TLSLayout::operator=(const TLSLayout&) noexcept { return *this; }
TLSLayout& TLSLayout::operator=(TLSLayout&&) noexcept { return *this; }

char* TLSInternal::Get() { return ObtainBuffer(&TLSContext::internalBuffer, kInternalSize); }
int TLSInternal::Size() noexcept { return kInternalSize; }
TLSInternal& TLSInternal::operator=(const TLSInternal&) noexcept { return *this; }
TLSInternal& TLSInternal::operator=(TLSInternal&&) noexcept { return *this; }

}  // namespace Nimbrel::ThreadContext
