# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# A toolchain file as a user might write one: the compilers and nothing more.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
