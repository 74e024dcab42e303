# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Checks what the built library exports: exactly the functions listed in
# EXPECTED (demangled, one per line), no unique global symbols, a SONAME with
# the major version, and nothing that keeps the library from unloading.
#   cmake -DLIBRARY=... -DEXPECTED=... -DSONAME=... -P check_exports.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND nm -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" symbols "${symbols}")
# std::uint64_t is unsigned long long on 32-bit targets, unsigned long on
# 64-bit ones: one list serves both.
string(REPLACE "unsigned long long" "unsigned long" symbols "${symbols}")
include(${CMAKE_CURRENT_LIST_DIR}/expect_exports.cmake)
nimbrel_expect_exports("${symbols}" ${EXPECTED} count)

execute_process(COMMAND readelf --wide --dyn-syms ${LIBRARY} OUTPUT_VARIABLE dynsyms)
if(dynsyms MATCHES "UNIQUE")
  message(FATAL_ERROR "unique global symbols would keep the library loaded:\n${dynsyms}")
endif()

execute_process(COMMAND readelf --wide --dynamic ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "SONAME is not ${SONAME}:\n${dynamic}")
endif()
if(dynamic MATCHES "NODELETE")
  message(FATAL_ERROR "the library is marked not to unload:\n${dynamic}")
endif()

message(STATUS "${count} exported functions, as expected")
