# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Reads the hardening of the built library off its ELF headers: full RELRO
# with immediate binding, a stack that is not executable, and the stack
# protector's check linked in. On ARM64 also branch protection: the GNU
# property note marks BTI and PAC, or, where the linker leaves the note off
# because a startup file of the toolchain carries none, every exported
# function starts with a landing pad (bti c, or paciasp, which is one too).
# (Debian 12's startup files, crti.o and crtbeginS.o among them, have none.)
#   cmake -DLIBRARY=... -DPROCESSOR=... [-DOBJDUMP=...] -P check_hardening.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND readelf --wide --program-headers ${LIBRARY} OUTPUT_VARIABLE headers)
execute_process(COMMAND readelf --wide --dynamic ${LIBRARY} OUTPUT_VARIABLE dynamic)
execute_process(COMMAND readelf --wide --dyn-syms ${LIBRARY} OUTPUT_VARIABLE symbols)

if(NOT headers MATCHES "GNU_RELRO")
  message(FATAL_ERROR "no RELRO segment")
endif()
if(NOT dynamic MATCHES "BIND_NOW" AND NOT dynamic MATCHES "FLAGS[^\n]*NOW")
  message(FATAL_ERROR "not bound immediately, so RELRO is partial")
endif()
string(REGEX MATCH "GNU_STACK[^\n]*" stack "${headers}")
if(NOT stack OR stack MATCHES "RWE")
  message(FATAL_ERROR "the stack is executable: ${stack}")
endif()
if(NOT symbols MATCHES "__stack_chk_fail")
  message(FATAL_ERROR "no stack protector")
endif()
if(NOT PROCESSOR MATCHES "^(aarch64|arm64)$")
  message(STATUS "full RELRO, immediate binding, non-executable stack, stack protector")
  return()
endif()

execute_process(COMMAND readelf --wide --notes ${LIBRARY} OUTPUT_VARIABLE notes)
string(REGEX MATCH "AArch64 feature: [^\n]*" features "${notes}")
if(features)
  if(NOT features MATCHES "BTI" OR NOT features MATCHES "PAC")
    message(FATAL_ERROR "branch protection incomplete: ${features}")
  endif()
  message(STATUS "full RELRO, immediate binding, non-executable stack, stack protector, ${features}")
  return()
endif()

execute_process(COMMAND ${OBJDUMP} --disassemble --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE code)
string(REGEX MATCHALL "[^\n]+FUNC[^\n]+" functions "${symbols}")
set(checked 0)
foreach(line IN LISTS functions)
  if(line MATCHES " UND " OR NOT line MATCHES "(_ZN7Nimbrel[A-Za-z0-9_]+)")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  string(FIND "${code}" "<${name}>:\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name} not found in the disassembly")
  endif()
  string(SUBSTRING "${code}" ${at} 400 start)
  if(NOT start MATCHES ">:\n[^\n]*:[ \t]+(bti[ \t]+c|paciasp)")
    message(FATAL_ERROR "${name} starts without a landing pad:\n${start}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no exported function found to check")
endif()
message(STATUS "full RELRO, immediate binding, non-executable stack, stack protector; no GNU property "
  "note (the linker drops it if any input has none); ${checked} exported functions start with bti c or paciasp")
