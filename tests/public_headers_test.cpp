// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Every public header, included by a program built as C++17 and as C++20
// with every warning an error (see tests/CMakeLists.txt): the build is the
// check, and the program says which standard it was and the version.
#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/scope.h>
#include <nimbrel/snapshot.h>
#include <nimbrel/version.h>
#if __cplusplus >= 202002L && defined(__cpp_impl_coroutine)
# include <nimbrel/coroutine.h>
#endif
#if __has_include(<asio.hpp>)
# include <nimbrel/asio.h>
#endif

#include <cstdio>
#include <cstring>

int main() {
    const bool versionAgrees = std::strcmp(NIMBREL_VERSION_STRING, NIMBREL_EXPECTED_VERSION) == 0;
    std::printf("C++ %ld, Nimbrel %s\n", __cplusplus, NIMBREL_VERSION_STRING);
    return __cplusplus >= NIMBREL_EXPECTED_STANDARD && versionAgrees ? 0 : 1;
}
