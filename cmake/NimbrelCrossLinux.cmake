# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# What the cross toolchain files for Linux share: Debian's cross compilers
# for the triple in nimbrel_cross_triple, the target's libraries from the
# cross sysroot, and test programs run under the qemu-user emulator named in
# nimbrel_cross_qemu, or, where the build machine's kernel runs the target's
# programs itself, through the sysroot's loader named in
# nimbrel_cross_loader. Included by those files, which set the triple, one of
# the two and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)

set(NIMBREL_SYSROOT /usr/${nimbrel_cross_triple} CACHE PATH "Libraries of the target, for the linker and the emulator")

set(CMAKE_C_COMPILER ${nimbrel_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${nimbrel_cross_triple}-g++)

# Packages, libraries and headers come from the sysroot, never from the build
# machine, and from the prefixes given in CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH ${NIMBREL_SYSROOT} ${CMAKE_PREFIX_PATH} $ENV{CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(nimbrel_cross_loader)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBREL_SYSROOT}/lib/${nimbrel_cross_loader} --library-path ${NIMBREL_SYSROOT}/lib)
else()
  find_program(NIMBREL_QEMU ${nimbrel_cross_qemu} NO_CMAKE_FIND_ROOT_PATH)
  if(NIMBREL_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBREL_QEMU} -L ${NIMBREL_SYSROOT})
  endif()
endif()
