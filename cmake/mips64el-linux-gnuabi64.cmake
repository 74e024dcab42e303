# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit little-endian MIPS Linux with Debian's
# mips64el-linux-gnuabi64 compilers, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(nimbrel_cross_triple mips64el-linux-gnuabi64)
set(nimbrel_cross_qemu qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
