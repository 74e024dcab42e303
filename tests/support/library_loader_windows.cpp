// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <windows.h>

#include <vector>

#include "library_loader.h"

void* OpenLibrary(const std::string& path) { return reinterpret_cast<void*>(LoadLibraryA(path.c_str())); }

void* FindSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// This lookup adds no reference to the module, so there is nothing to give back.
bool IsLibraryLoaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

bool CallEntryPoint(void* library, std::uint32_t reason, bool processEnding, int& result) {
    // A module handle is the address at which the image is mapped. The DOS header there holds the
    // offset of the NT headers, whose entry point address is again relative to the base.
    const auto* base = static_cast<const unsigned char*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    const auto entry = reinterpret_cast<EntryPoint>(base + headers->OptionalHeader.AddressOfEntryPoint);
    static int endingMarker;  // any non-null pointer
    // This is a plain call: the loader takes no part in it, and the library stays loaded even
    // after a detach reason.
    result = entry(static_cast<HINSTANCE>(library), reason, processEnding ? &endingMarker : nullptr);
    return true;
}

int FreeSlotCount() {
    std::vector<DWORD> taken;
    // Each index stays taken until the loop ends, or TlsAlloc could hand out the same one again
    // and never fail.
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
        taken.push_back(index);
    }
    for (const DWORD held : taken) {
        TlsFree(held);
    }
    return static_cast<int>(taken.size());
}
