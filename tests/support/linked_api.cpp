// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <nimbrel/nimbrel.h>

#include "library_loader.h"

// Collects the library functions that this program is linked against into one LibraryApi table,
// for callers that reach the library through such a table.
LibraryApi LinkedApi() {
    using namespace Nimbrel;
    // Entries go by position: several share a signature, so two swapped ones could compile and
    // call the wrong function.
    return LibraryApi{
        GlobalContext::Map::Get,         GlobalContext::Map::Set,        GlobalContext::Stack::Push,
        GlobalContext::Stack::Peek,      GlobalContext::Stack::Pop,      ThreadContext::Map::Get,
        ThreadContext::Map::Set,         ThreadContext::Map::Clear,      ThreadContext::Stack::Push,
        ThreadContext::Stack::Peek,      ThreadContext::Stack::Pop,      ThreadContext::Stack::Clear,
        ThreadContext::TLSMessage::Get,  ThreadContext::TLSLayout::Get,  ThreadContext::TLSInternal::Get,
        ThreadContext::TLSMessage::Size, ThreadContext::TLSLayout::Size, ThreadContext::TLSInternal::Size};
}
