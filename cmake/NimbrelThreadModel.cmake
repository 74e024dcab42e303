# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# The Windows DLL and its callers share one C++ runtime, which with Debian's
# mingw-w64 is the POSIX thread model's: the win32 flavour has no std::thread
# here and ships other runtime DLLs under the same names.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -v ERROR_VARIABLE nimbrel_compiler_about OUTPUT_QUIET)
string(REGEX MATCH "Thread model: ([a-z0-9]+)" nimbrel_thread_model "${nimbrel_compiler_about}")
if(NOT CMAKE_MATCH_1 STREQUAL "posix")
  message(FATAL_ERROR
    "${CMAKE_CXX_COMPILER} uses the '${CMAKE_MATCH_1}' thread model; Nimbrel needs the POSIX one. "
    "Install g++-mingw-w64-x86-64-posix and build with x86_64-w64-mingw32-g++-posix "
    "(cmake/mingw-w64-x86_64.cmake does).")
endif()
