# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 32-bit little-endian MIPS Linux with Debian's mipsel-linux-gnu
# compilers, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(nimbrel_cross_triple mipsel-linux-gnu)
set(nimbrel_cross_qemu qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
