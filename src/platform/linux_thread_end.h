// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The thread-end entry of the library on Linux, in a small shared object of
// its own (libnimbrel-thread-end) that the library depends on and that is
// never unloaded. The C library reads a key's destructor and may call it any
// time later, however long the ending thread is held up on its way: so the
// destructor lives here, and the library only lends it a handler, which it
// takes back at unload after every call under way has left its code.
// Windows needs none of this: its loader runs thread detach under its own
// lock, never during an unload.
#ifndef NIMBREL_PLATFORM_LINUX_THREAD_END_H
#define NIMBREL_PLATFORM_LINUX_THREAD_END_H

#include <pthread.h>

#define NIMBREL_THREAD_END_API __attribute__((visibility("default")))

// How many copies of the library (builds of it, or one build under several
// paths) can be loaded at once: each holds one of the entry's places.
#define NIMBREL_THREAD_END_CLIENTS 64

extern "C" {

// Runs on an ending thread for its value in the key, which the C library has
// already cleared.
using NimbrelThreadEndHandler = void (*)(void* value);

struct NimbrelThreadEndKey {
    pthread_key_t key;
    unsigned client;
    // Never the same for two opens in the life of the process: a thread end
    // that was held up across an unload and the next load brings a value of
    // the earlier load to the later one's handler, which tells it by this.
    unsigned long long generation;
};

// Makes a key whose thread-end calls reach `handler` until it is closed.
// Returns 0, or an errno value (EAGAIN: no key, or no client place, left).
// Places are taken in turn, so a place comes round again only after every
// other has been taken.
NIMBREL_THREAD_END_API int NimbrelThreadEndOpen(NimbrelThreadEndHandler handler, NimbrelThreadEndKey* opened);

// Takes the handler back, and returns once no call of it is under way: one
// that has begun finishes first, whatever holds it up; one that begins later
// does not call it. The key stays usable until freed.
NIMBREL_THREAD_END_API void NimbrelThreadEndClose(const NimbrelThreadEndKey* opened);

// In a fork child, on its one thread: replaces the key by a new one that
// holds the calling thread's value alone. The C library may give a new thread
// of the child the descriptor of a thread that was ending at the fork, with
// that thread's values still in it; under the new key no thread has any.
// Returns 0, or an errno value where no key could be made again. The calling
// thread's value is lost where the system has no memory to keep it.
NIMBREL_THREAD_END_API int NimbrelThreadEndRenewInChild(NimbrelThreadEndKey* opened);

// Deletes a closed key and gives its client place back.
NIMBREL_THREAD_END_API void NimbrelThreadEndFree(const NimbrelThreadEndKey* opened);

// The records of threads still running, which a copy of the library that
// unloads cannot free (at the process's end those threads may still be
// inside it, and its teardown cannot tell an unload from the end), kept here
// for the next copy of the same build: `build` names the build, whose record
// layout the next copy must share to free them, and `inside` is an address
// inside the unloading copy. Returns 0, or EAGAIN where no place is left
// (the records are then lost). Allocates nothing.
NIMBREL_THREAD_END_API int NimbrelThreadEndHandOver(const char* build, void* records, const void* inside);

// One list of records that a copy of `build` handed over and that no thread
// can reach any more, as that copy is no longer mapped (its key was deleted
// before), taken out; null if there is none. `self` is an address inside the
// calling copy: a copy now mapped where the one that handed over was mapped
// has taken its place. A list whose copy is still mapped (a load during the
// process's end) is left where it is.
NIMBREL_THREAD_END_API void* NimbrelThreadEndTakeHandedOver(const char* build, const void* self);

// How many late scratch sets a copy of the library has (frame/late_buffers.cpp).
#define NIMBREL_THREAD_END_LATE_SETS 128

enum NimbrelLateHold {
    NIMBREL_LATE_HOLD_WON,    // the calling thread holds it now: nobody did, or its holder has ended
    NIMBREL_LATE_HOLD_OWN,    // the calling thread held it already
    NIMBREL_LATE_HOLD_OTHERS  // a thread that is still running holds it
};

// Holds late set `set` for the calling thread until the thread ends, if
// nobody holds it or its holder has ended; returns a NimbrelLateHold. The
// kernel itself marks a hold whose thread has ended, so a hold never outlives
// its thread, whatever thread id the kernel gives out later. Every copy of
// the library shares these holds: a thread holds set `set` in all of them or
// in none, so no two threads share a set of any copy. In a fork child nobody
// holds any. Allocates nothing, and may change errno.
NIMBREL_THREAD_END_API int NimbrelThreadEndHoldLateSet(unsigned set);

}  // extern "C"

#endif  // NIMBREL_PLATFORM_LINUX_THREAD_END_H
