// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Loads the library at run time, so that tests can unload and reload it.
// Only the loading itself differs by platform (library_loader_*.cpp).
#ifndef NIMBREL_TESTS_LIBRARY_LOADER_H
#define NIMBREL_TESTS_LIBRARY_LOADER_H

#include <cstdint>
#include <string>

struct LibraryApi {
    std::string (*globalMapGet)(std::uint64_t);
    void (*globalMapSet)(std::uint64_t, const std::string&);
    void (*globalStackPush)(const std::string&);
    std::string (*globalStackPeek)();
    std::string (*globalStackPop)();
    std::string (*threadMapGet)(std::uint64_t);
    void (*threadMapSet)(std::uint64_t, const std::string&);
    void (*threadMapClear)();
    void (*threadStackPush)(const std::string&);
    std::string (*threadStackPeek)();
    std::string (*threadStackPop)();
    void (*threadStackClear)();
    char* (*messageGet)();
    char* (*layoutGet)();
    char* (*internalGet)();
    int (*messageSize)();
    int (*layoutSize)();
    int (*internalSize)();
};

// The same functions of a library linked into the program.
LibraryApi LinkedApi();

class LoadedLibrary {
public:
    explicit LoadedLibrary(const std::string& path);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const LibraryApi& Api() const noexcept { return api; }

    // A symbol of the library or of what it depends on; null if none.
    void* Symbol(const char* name) const;

    // Unloads now rather than at destruction.
    void Unload();

    // Calls the library's loader entry point with `reason`, as the loader
    // would, and returns its result; -1 where the platform has none.
    // `processEnding` passes the non-null reserved pointer with which the
    // loader delivers process detach when the process ends.
    int DeliverLoaderEvent(std::uint32_t reason, bool processEnding = false);

    // Whether the library at `path` is mapped into the process.
    static bool IsLoaded(const std::string& path);

private:
    void* handle;
    LibraryApi api;
};

// What the platform's loader offers.
void* OpenLibrary(const std::string& path);
void* FindSymbol(void* library, const char* name);
void CloseLibrary(void* library);
bool IsLibraryLoaded(const std::string& path);
bool CallEntryPoint(void* library, std::uint32_t reason, bool processEnding, int& result);

// How many thread-local slots the platform could still hand out: all of them
// are taken, counted and given back.
int FreeSlotCount();

#endif  // NIMBREL_TESTS_LIBRARY_LOADER_H
