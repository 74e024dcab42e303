# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compilers.
# Test programs run under qemu-user, with the target's libraries taken from
# the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(NIMBREL_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Libraries of the target, for the linker and the emulator")

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Packages, libraries and headers come from the sysroot, never from the build
# machine, and from the prefixes given in CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH ${NIMBREL_SYSROOT} ${CMAKE_PREFIX_PATH} $ENV{CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(NIMBREL_QEMU_AARCH64 qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(NIMBREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBREL_QEMU_AARCH64} -L ${NIMBREL_SYSROOT})
endif()
