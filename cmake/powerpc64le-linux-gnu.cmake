# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit little-endian POWER Linux with Debian's
# powerpc64le-linux-gnu compilers, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(nimbrel_cross_triple powerpc64le-linux-gnu)
set(nimbrel_cross_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
