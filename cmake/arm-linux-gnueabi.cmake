# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux (soft float, ARMv5TE: Debian's armel) with
# Debian's arm-linux-gnueabi compilers, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(nimbrel_cross_triple arm-linux-gnueabi)
set(nimbrel_cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
