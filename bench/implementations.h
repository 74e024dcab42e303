// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The same operations through the library, the floor, the bare call and the
// two peers, so that one benchmark template serves each of them. Every result
// is a freshly owned string, as the library's are.
#ifndef NIMBREL_BENCH_IMPLEMENTATIONS_H
#define NIMBREL_BENCH_IMPLEMENTATIONS_H

#include <cstdint>
#include <string>

#include <log4cplus/mdc.h>
#include <log4cplus/ndc.h>
#include <log4cxx/mdc.h>
#include <log4cxx/ndc.h>
#include <nimbrel/nimbrel.h>

#include "bare_call.h"
#include "floor.h"

// Peers key their maps by string; each benchmark key has a short name.
inline std::string KeyName(std::uint64_t key) { return std::string("k").append(std::to_string(key)); }

// Forwards to Nimbrel. Set and Get take the key both as a number and as a name, so that the same
// call in a benchmark fits the peers' maps too; here the name is ignored.
struct Library {
    static void Push(const std::string& text) { Nimbrel::ThreadContext::Stack::Push(text); }
    static std::string Peek() { return Nimbrel::ThreadContext::Stack::Peek(); }
    static std::string Pop() { return Nimbrel::ThreadContext::Stack::Pop(); }
    static void ClearStack() { Nimbrel::ThreadContext::Stack::Clear(); }
    static void Set(std::uint64_t key, const std::string&, const std::string& value) {
        Nimbrel::ThreadContext::Map::Set(key, value);
    }
    static std::string Get(std::uint64_t key, const std::string&) {
        return Nimbrel::ThreadContext::Map::Get(key);
    }
    // These three return the library's own pointer, which the caller must not free.
    static char* Message() { return Nimbrel::ThreadContext::TLSMessage::Get(); }
    static char* Layout() { return Nimbrel::ThreadContext::TLSLayout::Get(); }
    static char* Internal() { return Nimbrel::ThreadContext::TLSInternal::Get(); }
    static std::string GlobalGet(std::uint64_t key) { return Nimbrel::GlobalContext::Map::Get(key); }
    static void GlobalSet(std::uint64_t key, const std::string& value) {
        Nimbrel::GlobalContext::Map::Set(key, value);
    }
    static void GlobalPush(const std::string& text) { Nimbrel::GlobalContext::Stack::Push(text); }
    static std::string GlobalPeek() { return Nimbrel::GlobalContext::Stack::Peek(); }
    static std::string GlobalPop() { return Nimbrel::GlobalContext::Stack::Pop(); }
    static void EndThread() {}  // the thread-end event frees the record
};

// Forwards to the inline functions of floor.h, which the compiler can build into the benchmark
// loop itself, with no shared object in between. It offers the same set of functions as Library,
// so every workload that runs for one can run for the other.
struct Inline {
    static void Push(const std::string& text) { Floor::ThreadPush(text); }
    static std::string Peek() { return Floor::ThreadPeek(); }
    static std::string Pop() { return Floor::ThreadPop(); }
    // Empties the stack alone; the thread's properties and buffers stay. Going through Obtain, it
    // creates a record if the thread has none.
    static void ClearStack() { Floor::Obtain()->stack.clear(); }
    static void Set(std::uint64_t key, const std::string&, const std::string& value) {
        Floor::ThreadSet(key, value);
    }
    static std::string Get(std::uint64_t key, const std::string&) { return Floor::ThreadGet(key); }
    // Each getter names its own field of the record, so text written to one buffer does not appear
    // in another. The size matters only on a thread's first call.
    static char* Message() { return Floor::Buffer(&Floor::Record::messageBuffer, 16384); }
    // Empties the buffer on every call, where Message and Internal return what was last written. A
    // caller therefore has to finish with the layout text before asking for it again.
    static char* Layout() {
        char* buffer = Floor::Buffer(&Floor::Record::layoutBuffer, 1024);
        buffer[0] = '\0';
        return buffer;
    }
    static char* Internal() { return Floor::Buffer(&Floor::Record::internalBuffer, 16384); }
    static std::string GlobalGet(std::uint64_t key) { return Floor::GlobalGet(key); }
    static void GlobalSet(std::uint64_t key, const std::string& value) { Floor::GlobalSet(key, value); }
    static void GlobalPush(const std::string& text) { Floor::GlobalPush(text); }
    static std::string GlobalPeek() { return Floor::GlobalPeek(); }
    static std::string GlobalPop() { return Floor::GlobalPop(); }
    // Needed because nothing frees the floor's record when a thread ends. A call after it on the
    // same thread starts from an empty record.
    static void EndThread() { Floor::Destroy(); }
};

// Calls of the library's shapes into a shared object, doing nothing.
struct Call {
    static void Push(const std::string& text) { BareCall::Push(text); }
    static std::string Peek() { return BareCall::Peek(); }
    static std::string Pop() { return BareCall::Pop(); }
    // Nothing to clear, as the bare Push keeps nothing.
    static void ClearStack() {}
    // Drops the name before the call, so that the shared object's function gets the same arguments
    // as the library's Set.
    static void Set(std::uint64_t key, const std::string&, const std::string& value) {
        BareCall::Set(key, value);
    }
    static std::string Get(std::uint64_t key, const std::string&) { return BareCall::Get(key); }
    // All three getters return the same one-byte array, so the pointer may be taken but no text
    // written through it beyond that byte.
    static char* Message() { return BareCall::Buffer(); }
    static char* Layout() { return BareCall::Buffer(); }
    static char* Internal() { return BareCall::Buffer(); }
    // The global operations reuse the thread ones' bare functions: their signatures are the same,
    // and a function that does nothing has no lock to tell them apart.
    static std::string GlobalGet(std::uint64_t key) { return BareCall::Get(key); }
    static void GlobalSet(std::uint64_t key, const std::string& value) { BareCall::Set(key, value); }
    static void GlobalPush(const std::string& text) { BareCall::Push(text); }
    static std::string GlobalPeek() { return BareCall::Peek(); }
    static std::string GlobalPop() { return BareCall::Pop(); }
};

// Forwards to log4cplus, where the NDC is the stack and the MDC the map, both belonging to the
// calling thread. The map is keyed by name, so the number is ignored. With no global, buffer or
// EndThread functions, this type fits only the thread stack and map workloads. Passing std::string
// works only where log4cplus is built with char as its character type.
struct Log4cplus {
    static void Push(const std::string& text) { log4cplus::getNDC().push(text); }
    static std::string Peek() { return log4cplus::getNDC().peek(); }
    static std::string Pop() { return log4cplus::getNDC().pop(); }
    static void ClearStack() { log4cplus::getNDC().clear(); }
    static void Set(std::uint64_t, const std::string& name, const std::string& value) {
        log4cplus::getMDC().put(name, value);
    }
    // The map gives its value through a pointer, so a local string takes it and is returned by
    // value, as the other types do. The flag that tells whether the key was found is dropped.
    static std::string Get(std::uint64_t, const std::string& name) {
        std::string value;
        log4cplus::getMDC().get(&value, name);
        return value;
    }
};

// Forwards to the static functions of log4cxx, with the same set of operations and the same limits
// on workloads as Log4cplus. Here too the name is the key and the number is ignored.
struct Log4cxx {
    static void Push(const std::string& text) { log4cxx::NDC::push(text); }
    static std::string Peek() { return log4cxx::NDC::peek(); }
    static std::string Pop() { return log4cxx::NDC::pop(); }
    static void ClearStack() { log4cxx::NDC::clear(); }
    static void Set(std::uint64_t, const std::string& name, const std::string& value) {
        log4cxx::MDC::put(name, value);
    }
    // The result comes back by value, so no local string is needed as it is for log4cplus.
    static std::string Get(std::uint64_t, const std::string& name) { return log4cxx::MDC::get(name); }
};

#endif  // NIMBREL_BENCH_IMPLEMENTATIONS_H
