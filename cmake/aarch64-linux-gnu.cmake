# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu compilers,
# tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(nimbrel_cross_triple aarch64-linux-gnu)
set(nimbrel_cross_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
