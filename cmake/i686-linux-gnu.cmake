# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 Linux with Debian's i686-linux-gnu compilers.
# An x86-64 kernel runs its programs itself (qemu-i386 hangs on any program
# that starts a thread), so they run through the sysroot's loader.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(nimbrel_cross_triple i686-linux-gnu)
set(nimbrel_cross_loader ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
