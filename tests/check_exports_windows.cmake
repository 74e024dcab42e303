# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Checks the DLL's export table, exactly the functions listed in EXPECTED
# (demangled, one per line), its imports: the system's DLLs and the C++
# runtime DLLs that ship beside it, and that it has no thread-local-storage
# directory, whose callbacks the loader would call at the end of the process
# too, before the DLL's entry point.
#   cmake -DLIBRARY=... -DEXPECTED=... -DOBJDUMP=... -DCXXFILT=... -P check_exports_windows.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()

# The name pointer table lists each export as "[ordinal] name".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)+)" _ "${table}")
string(REGEX REPLACE "[ \t]+\\[[ 0-9]+\\] " "" mangled "${CMAKE_MATCH_1}")
set(mangled_file ${CMAKE_CURRENT_BINARY_DIR}/exports.mangled)
file(WRITE ${mangled_file} "${mangled}")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${mangled_file} OUTPUT_VARIABLE symbols)
file(REMOVE ${mangled_file})
include(${CMAKE_CURRENT_LIST_DIR}/expect_exports.cmake)
nimbrel_expect_exports("${symbols}" ${EXPECTED} count)

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${table}")
string(REPLACE "DLL Name: " "" imports "${imports}")
foreach(import IN LISTS imports)
  string(TOLOWER "${import}" import)
  if(NOT import MATCHES "^(kernel32|msvcrt|libstdc\\+\\+-6|libgcc_s_seh-1|libwinpthread-1)\\.dll$")
    message(FATAL_ERROR "imports more than the system's and the runtime's DLLs: ${imports}")
  endif()
endforeach()

message(STATUS "${count} exported functions, as expected; imports: ${imports}")

if(NOT table MATCHES "Entry 9 0+ 0+ Thread Storage Directory")
  message(FATAL_ERROR "the DLL has a thread-local-storage directory")
endif()
