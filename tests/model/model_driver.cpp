// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "model_driver.h"

#include <cstring>
#include <limits>

#include <nimbrel/nimbrel.h>

namespace Model {
namespace {

using namespace Nimbrel;

// Keys at both ends of the range and in between, so that steps meet again.
constexpr std::uint64_t kKeys[] = {0,
                                   1,
                                   2,
                                   42,
                                   0x100000000ull,
                                   0x100000001ull,
                                   0x8000000000000000ull,
                                   std::numeric_limits<std::uint64_t>::max() - 1,
                                   std::numeric_limits<std::uint64_t>::max()};

// Written behind the first byte of each buffer; it must survive every Get.
constexpr char kMarker[] = "model";

std::string Differs(const char* what, const std::string& library, const std::string& model) {
    return std::string(what) + ": library gave \"" + library + "\", model \"" + model + "\"";
}

std::string Compare(const char* what, const std::string& library, const std::string& model) {
    return library == model ? std::string() : Differs(what, library, model);
}

std::string CompareSize(const char* what, int size, int expected) {
    return size == expected ? std::string() : Differs(what, std::to_string(size), std::to_string(expected));
}

}  // namespace

// Relies on the enumerators' order: GlobalStackPop (4) is the last global operation and
// ThreadMapGet (5) the first of the thread's. A global operation added further down would run
// without the lock that the random test takes on this answer.
bool IsGlobal(Operation operation) { return operation <= Operation::GlobalStackPop; }

// A step that sets, pushes or clears changes the library and the model alike and has no result to
// compare, so a wrong change shows up at a later Get, Peek or Pop.
std::string Driver::Run(const Step& step) {
    switch (step.operation) {
    case Operation::GlobalMapGet:
        return Compare("global Get", GlobalContext::Map::Get(step.key), Lookup(global.properties, step.key));
    case Operation::GlobalMapSet:
        GlobalContext::Map::Set(step.key, step.text);
        global.properties[step.key] = step.text;
        return {};
    case Operation::GlobalStackPush:
        GlobalContext::Stack::Push(step.text);
        PushGlobalLevel(global.stack, step.text);
        return {};
    case Operation::GlobalStackPeek:
        return Compare("global Peek", GlobalContext::Stack::Peek(), global.stack.Top());
    case Operation::GlobalStackPop:
        // Both Pops run as arguments, before the comparison, so the two stacks lose a level
        // together. On an empty stack the model gives an empty string and stays empty.
        return Compare("global Pop", GlobalContext::Stack::Pop(), global.stack.Pop());
    case Operation::ThreadMapGet:
        return Compare("thread Get", ThreadContext::Map::Get(step.key), Lookup(thread.properties, step.key));
    case Operation::ThreadMapSet:
        ThreadContext::Map::Set(step.key, step.text);
        thread.properties[step.key] = step.text;
        return {};
    case Operation::ThreadMapClear:
        ThreadContext::Map::Clear();
        thread.properties.clear();
        return {};
    case Operation::ThreadStackPush:
        ThreadContext::Stack::Push(step.text);
        PushThreadLevel(thread.stack, step.text);
        return {};
    case Operation::ThreadStackPeek:
        return Compare("thread Peek", ThreadContext::Stack::Peek(), thread.stack.Top());
    case Operation::ThreadStackPop:
        return Compare("thread Pop", ThreadContext::Stack::Pop(), thread.stack.Pop());
    case Operation::ThreadStackClear:
        ThreadContext::Stack::Clear();
        thread.stack.paths.clear();
        return {};
    case Operation::MessageGet: return RunBuffer(kMessage, ThreadContext::TLSMessage::Get());
    case Operation::LayoutGet: return RunBuffer(kLayout, ThreadContext::TLSLayout::Get());
    case Operation::InternalGet: return RunBuffer(kInternal, ThreadContext::TLSInternal::Get());
    case Operation::MessageSize: return CompareSize("message Size", ThreadContext::TLSMessage::Size(), 16384);
    case Operation::LayoutSize: return CompareSize("layout Size", ThreadContext::TLSLayout::Size(), 1024);
    case Operation::InternalSize:
        return CompareSize("internal Size", ThreadContext::TLSInternal::Size(), 16384);
    // Count is no operation, and StepReader's modulo keeps it out of the steps it makes; a step
    // that holds it all the same is reported as a difference.
    case Operation::Count: break;
    }
    return "no such operation";
}

// A buffer keeps its address; its first byte is NUL when made and, for the
// layout buffer, after every Get; everything else stays as the thread left it.
std::string Driver::RunBuffer(Buffer buffer, char* pointer) {
    // Also keeps null out of thread.buffers, where it means that the buffer has not been handed
    // out yet.
    if (pointer == nullptr) {
        return "buffer Get gave null";
    }
    char*& known = thread.buffers[buffer];
    const bool first = known == nullptr;
    if (first) {
        known = pointer;
    } else if (pointer != known) {
        return "buffer moved";
    }
    // At the first message Get the byte must be NUL, and at the second it must be the 'w' written
    // below. For the layout buffer NUL is due both times, so the 'w' is what shows whether Get
    // reset it.
    const bool resetsFirstByte = first || buffer == kLayout;
    if (resetsFirstByte ? pointer[0] != '\0' : pointer[0] != 'w') {
        return "buffer's first byte is wrong";
    }
    // Covers six bytes, "model" and its NUL, at offsets 1 to 6. The first Get skips it, as the
    // marker is not written yet.
    if (!first && std::memcmp(pointer + 1, kMarker, sizeof kMarker) != 0) {
        return "buffer content lost";
    }
    pointer[0] = 'w';
    std::memcpy(pointer + 1, kMarker, sizeof kMarker);
    return {};
}

// Past the end it gives 0 and leaves position alone, so input that stops in the middle of a step
// still makes a whole one.
std::uint8_t StepReader::Byte() { return position < size ? data[position++] : 0; }

// One byte chooses the operation, one the key (an index into kKeys, or eight
// raw bytes), and one the text's length (a long text, or that many raw bytes).
bool StepReader::Next(Step& step) {
    // One byte is enough for a step: a lone 2 gives GlobalStackPush with key 0 and an empty text.
    // As a step takes at least that byte, a loop over Next ends.
    if (position >= size) {
        return false;
    }
    step.operation = static_cast<Operation>(Byte() % static_cast<std::uint8_t>(Operation::Count));
    const std::uint8_t keyChoice = Byte();
    // 0 to 239 pick one of the nine keys, so 12 gives 12 % 9 = 3 and key 42; 240 to 255 read a raw
    // key, highest byte first.
    if (keyChoice < 240) {
        step.key = kKeys[keyChoice % (sizeof kKeys / sizeof kKeys[0])];
    } else {
        step.key = 0;
        for (int i = 0; i < 8; ++i) {
            step.key = step.key << 8 | Byte();
        }
    }
    const std::uint8_t length = Byte();
    if (length >= 250) {
        step.text.assign(300, static_cast<char>(length));
    } else {
        // The random test reuses one Step, so the old text has to go first. Lengths wrap at 24: 30
        // reads 6 bytes, and 24 reads none.
        step.text.clear();
        for (std::uint8_t i = 0; i < length % 24; ++i) {
            step.text.push_back(static_cast<char>(Byte()));
        }
    }
    return true;
}

}  // namespace Model
