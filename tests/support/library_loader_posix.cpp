// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <dlfcn.h>
#include <pthread.h>

#include <vector>

#include "library_loader.h"

void* OpenLibrary(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseLibrary(void* library) { dlclose(library); }

bool IsLibraryLoaded(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    dlclose(library);
    return true;
}

// The loader events come from the library's own initialisation, finalisation
// and thread-end hooks here; there is no entry point to call.
bool CallEntryPoint(void*, std::uint32_t, bool, int&) { return false; }

int FreeSlotCount() {
    std::vector<pthread_key_t> taken;
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) {
        taken.push_back(key);
    }
    for (const pthread_key_t held : taken) {
        pthread_key_delete(held);
    }
    return static_cast<int>(taken.size());
}
