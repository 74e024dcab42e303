# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Cross build for 64-bit RISC-V Linux with Debian's riscv64-linux-gnu
# compilers, tested under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(nimbrel_cross_triple riscv64-linux-gnu)
set(nimbrel_cross_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/NimbrelCrossLinux.cmake)
