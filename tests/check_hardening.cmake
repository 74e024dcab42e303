# Reads the hardening of the built library off its ELF headers: full RELRO
# with immediate binding, a stack that is not executable, and the stack
# protector's check linked in.
#   cmake -DLIBRARY=... -P check_hardening.cmake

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
message(STATUS "full RELRO, immediate binding, non-executable stack, stack protector")
