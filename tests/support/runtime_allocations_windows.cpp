// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Windows modules do not share an operator new: the library's allocations go
// through the C++ runtime DLL's, which calls malloc and free of msvcrt.dll.
// Pointing that DLL's imports of malloc and free at the counting allocator
// lets this program see, count and fail them as it does its own.
#include <windows.h>

#include <cstring>

#include "counted_allocation.h"

namespace {

using Malloc = void*(__cdecl*)(std::size_t);
using Free = void(__cdecl*)(void*);

Malloc runtimeMalloc = nullptr;
Free runtimeFree = nullptr;

void* CountedMalloc(std::size_t size) { return AllocControl::Detail::CountedAllocate(size, runtimeMalloc); }
void CountedFree(void* block) { AllocControl::Detail::CountedRelease(block, runtimeFree); }

// Replaces `name` among the functions that `module` imports from `library`,
// and returns what it was.
void* ReplaceImport(HMODULE module, const char* library, const char* name, void* replacement) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         import->Name != 0; ++import) {
        if (_stricmp(reinterpret_cast<const char*>(base + import->Name), library) != 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
        auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function, PAGE_READWRITE,
                           &protection);
            void* original = reinterpret_cast<void*>(addresses->u1.Function);
            addresses->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function, protection, &protection);
            return original;
        }
    }
    return nullptr;
}

struct RuntimeAllocations {
    RuntimeAllocations() {
        HMODULE runtime = GetModuleHandleA("libstdc++-6.dll");
        if (runtime == nullptr) {
            return;
        }
        // Set up before any other thread can allocate.
        runtimeMalloc = reinterpret_cast<Malloc>(
            ReplaceImport(runtime, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountedMalloc)));
        runtimeFree = reinterpret_cast<Free>(
            ReplaceImport(runtime, "msvcrt.dll", "free", reinterpret_cast<void*>(&CountedFree)));
    }
};

const RuntimeAllocations installed;

}  // namespace
