# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit big-endian IBM Z Linux with Debian's s390x-linux-gnu
# compilers, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(nimbrel_cross_triple s390x-linux-gnu)
set(nimbrel_cross_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
