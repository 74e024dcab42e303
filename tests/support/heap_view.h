// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// What the platform tells of the process's memory. On Windows the heap's
// blocks of one size show the library's buffers, whoever allocated them.
#ifndef NIMBREL_TESTS_HEAP_VIEW_H
#define NIMBREL_TESTS_HEAP_VIEW_H

#include <cstddef>
#include <string>

// Blocks of exactly `size` bytes in use; -1 where the platform cannot tell.
long HeapBlocksOfSize(std::size_t size);

// Bytes in use in the heap, whoever allocated them; -1 where not known.
long HeapBytesInUse();

// The process's resident memory in KiB, for reports; -1 where not known.
long ResidentKilobytes();

// The resident memory, in KiB, of the writable mappings of the shared
// library at `path` (its data, and the zero-filled memory right after them);
// -1 where not known.
long LibraryResidentKilobytes(const std::string& path);

#endif  // NIMBREL_TESTS_HEAP_VIEW_H
