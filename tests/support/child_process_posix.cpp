// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The emulator's command line, split at spaces; empty for a native build.
std::vector<std::string> EmulatorCommand() {
    std::vector<std::string> words;
#ifdef NIMBREL_TEST_EMULATOR
    std::istringstream line(NIMBREL_TEST_EMULATOR);
    for (std::string word; line >> word;) {
        words.push_back(word);
    }
#endif
    return words;
}

// Returns the child's process id, or -1 with errno set if fork failed. Both output streams of the
// child go to `output`.
pid_t Start(const std::vector<std::string>& program, int output) {
    std::vector<std::string> command = EmulatorCommand();
    command.insert(command.end(), program.begin(), program.end());
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        // Points into the strings of command, which is complete by now and must not change until
        // execv has read it. All of this is built before the fork, because allocating in the child
        // of a threaded process could wait for a lock that nobody there will release.
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        // Uses the path as given, without searching PATH, and returns only on failure.
        execv(arguments[0], arguments.data());
        // Leaves without running the exit handlers or flushing the stream buffers copied from the
        // parent. A program that cannot be executed therefore shows up as exit code 127, not in
        // notRun.
        _exit(127);
    }
    return child;
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                  const std::string& marker) {
    ChildRun run;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        run.notRun = std::string("pipe failed: ") + std::strerror(errno);
        return run;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    const pid_t child = Start(command, pipeEnds[1]);
    if (child < 0) {
        run.notRun = std::string("fork failed: ") + std::strerror(errno);
    }
    close(pipeEnds[1]);
    Clock::time_point markerSeen{};
    bool open = child > 0;
    while (open && Clock::now() < deadline) {
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = read(pipeEnds[0], chunk, sizeof chunk);
        if (got <= 0) {
            open = false;
            break;
        }
        run.output.append(chunk, static_cast<std::size_t>(got));
        if (!marker.empty() && markerSeen == Clock::time_point{} &&
            run.output.find(marker) != std::string::npos) {
            markerSeen = Clock::now();
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    bool killed = false;
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            killed = true;
            break;
        }
        usleep(1000);
    }
    if (markerSeen != Clock::time_point{}) {
        run.afterMarker = Clock::now() - markerSeen;
    }
    if (killed) {
        return run;
    }
    run.finished = child > 0;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
