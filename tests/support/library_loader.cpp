// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "library_loader.h"

#include <stdexcept>
#include <type_traits>

namespace {

// Itanium-mangled names, as both GCC on Linux and MinGW-w64 produce them. The
// key is "m" (unsigned long) where uint64_t is that, "y" (unsigned long long)
// on Windows.
constexpr bool kKeyIsUnsignedLong = std::is_same_v<std::uint64_t, unsigned long>;
// The last part of the Get names, and in the Set names the part before the string parameter.
const std::string kKey = kKeyIsUnsignedLong ? "m" : "y";
// The mangled form of a const std::string& parameter. The numbers in such names are the lengths of
// the identifiers that follow, as in 13GlobalContext or 5Stack.
const std::string kStringRef = "RKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";

// The field passed as target supplies the function type for the cast. The lookup compares names
// only, so each field's signature in LibraryApi must agree with the library's.
template <class Function>
void Resolve(void* library, Function& target, const std::string& name) {
    void* symbol = FindSymbol(library, name.c_str());
    if (symbol == nullptr) {
        throw std::runtime_error("missing symbol " + name);
    }
    target = reinterpret_cast<Function>(symbol);
}

}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& path) : handle(OpenLibrary(path)), api() {
    if (handle == nullptr) {
        throw std::runtime_error("cannot load " + path);
    }
    const std::string global = "_ZN7Nimbrel13GlobalContext";
    const std::string thread = "_ZN7Nimbrel13ThreadContext";
    // Functions that return std::string carry the tag B5cxx11 after their name, those that return
    // void, char* or int do not. With key code "m", this name ends in 3Map3GetB5cxx11Em; a name
    // ending in Ev takes no parameters.
    Resolve(handle, api.globalMapGet, global + "3Map3GetB5cxx11E" + kKey);
    Resolve(handle, api.globalMapSet, global + "3Map3SetE" + kKey + kStringRef);
    Resolve(handle, api.globalStackPush, global + "5Stack4PushE" + kStringRef);
    Resolve(handle, api.globalStackPeek, global + "5Stack4PeekB5cxx11Ev");
    Resolve(handle, api.globalStackPop, global + "5Stack3PopB5cxx11Ev");
    Resolve(handle, api.threadMapGet, thread + "3Map3GetB5cxx11E" + kKey);
    Resolve(handle, api.threadMapSet, thread + "3Map3SetE" + kKey + kStringRef);
    Resolve(handle, api.threadMapClear, thread + "3Map5ClearEv");
    Resolve(handle, api.threadStackPush, thread + "5Stack4PushE" + kStringRef);
    Resolve(handle, api.threadStackPeek, thread + "5Stack4PeekB5cxx11Ev");
    Resolve(handle, api.threadStackPop, thread + "5Stack3PopB5cxx11Ev");
    Resolve(handle, api.threadStackClear, thread + "5Stack5ClearEv");
    Resolve(handle, api.messageGet, thread + "10TLSMessage3GetEv");
    Resolve(handle, api.layoutGet, thread + "9TLSLayout3GetEv");
    Resolve(handle, api.internalGet, thread + "11TLSInternal3GetEv");
    Resolve(handle, api.messageSize, thread + "10TLSMessage4SizeEv");
    Resolve(handle, api.layoutSize, thread + "9TLSLayout4SizeEv");
    Resolve(handle, api.internalSize, thread + "11TLSInternal4SizeEv");
}

LoadedLibrary::~LoadedLibrary() { Unload(); }

// After Unload the handle is null, which dlsym could take as a request to search the whole
// program.
void* LoadedLibrary::Symbol(const char* name) const {
    return handle == nullptr ? nullptr : FindSymbol(handle, name);
}

// Clearing the handle makes a second call, such as the destructor's, do nothing. The pointers in
// api keep their old values, so none may be called from here on.
void LoadedLibrary::Unload() {
    if (handle != nullptr) {
        CloseLibrary(handle);
        handle = nullptr;
    }
}

int LoadedLibrary::DeliverLoaderEvent(std::uint32_t reason, bool processEnding) {
    int result = -1;
    // The entry point's own result counts only where the platform has one to call.
    return CallEntryPoint(handle, reason, processEnding, result) ? result : -1;
}

bool LoadedLibrary::IsLoaded(const std::string& path) { return IsLibraryLoaded(path); }
