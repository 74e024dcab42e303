// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <windows.h>

#include <string>
#include <thread>

#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Quoted as the C runtime splits a command line, for arguments without quotes.
std::string CommandLine(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        // The words a.exe and "b c" become "a.exe" "b c", so a space inside an argument does not
        // split it.
        line += (line.empty() ? "\"" : " \"") + argument + "\"";
    }
    return line;
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                  const std::string& marker) {
    ChildRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        run.notRun = "CreatePipe failed, error " + std::to_string(GetLastError());
        return run;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::string line = CommandLine(command);
    const BOOL started =
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    const DWORD startError = GetLastError();
    CloseHandle(writeEnd);
    if (!started) {
        run.notRun = "CreateProcess failed, error " + std::to_string(startError);
        CloseHandle(readEnd);
        return run;
    }
    Clock::time_point markerSeen{};
    std::thread reader([&] {
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got != 0) {
            run.output.append(chunk, got);
            if (!marker.empty() && markerSeen == Clock::time_point{} &&
                run.output.find(marker) != std::string::npos) {
                markerSeen = Clock::now();
            }
        }
    });
    const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count()));
    const Clock::time_point ended = Clock::now();
    if (waited == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        run.finished = true;
        run.exitCode = static_cast<int>(code);
    } else {
        if (waited != WAIT_TIMEOUT) {
            run.notRun = "waiting failed, error " + std::to_string(GetLastError());
        }
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    reader.join();
    CloseHandle(readEnd);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (markerSeen != Clock::time_point{}) {
        run.afterMarker = ended - markerSeen;
    }
    return run;
}
