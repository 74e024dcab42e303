// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Catches the copy when it reads the value: one page inside the value is made
// inaccessible, and the thread that touches it waits in an exception handler
// before the page is given back and the copy goes on.
#include <windows.h>

#include <cstdint>

#include "held_copy.h"

namespace {

constexpr std::uintptr_t kPage = 4096;

void* guardedPage = nullptr;
HANDLE heldEvent = nullptr;
HANDLE releaseEvent = nullptr;
PVOID handler = nullptr;

void Unguard() {
    DWORD previous = 0;
    VirtualProtect(guardedPage, kPage, PAGE_READWRITE, &previous);
}

LONG CALLBACK HoldOnGuardedPage(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto address = static_cast<std::uintptr_t>(record->ExceptionInformation[1]);
    const auto page = reinterpret_cast<std::uintptr_t>(guardedPage);
    if (address < page || address >= page + kPage) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    SetEvent(heldEvent);
    WaitForSingleObject(releaseEvent, INFINITE);
    Unguard();
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

// Large enough for the heap to give it pages of its own.
std::string HeldCopy::MakeValue() { return std::string((1u << 20) + 7, 'h'); }

HeldCopy::HeldCopy(const std::string& value) {
    const auto start = reinterpret_cast<std::uintptr_t>(value.data());
    guardedPage = reinterpret_cast<void*>((start + 2 * kPage) & ~(kPage - 1));
    heldEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    releaseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    handler = AddVectoredExceptionHandler(1, &HoldOnGuardedPage);
    DWORD previous = 0;
    VirtualProtect(guardedPage, kPage, PAGE_NOACCESS, &previous);
}

HeldCopy::~HeldCopy() {
    Release();
    Unguard();
    RemoveVectoredExceptionHandler(handler);
    CloseHandle(heldEvent);
    CloseHandle(releaseEvent);
}

void HeldCopy::WaitUntilHeld() { WaitForSingleObject(heldEvent, INFINITE); }

void HeldCopy::Release() { SetEvent(releaseEvent); }
