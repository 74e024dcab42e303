# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Warning and sanitizer flags, applied target by target.

function(nimbrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(NIMBREL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(nimbrel_sanitizers target)
  if(NIMBREL_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=${NIMBREL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${NIMBREL_SANITIZE})
  endif()
endfunction()

# Hardening as distributions build libraries: stack protector, fortified libc
# calls, full RELRO with immediate binding, no executable stack, and on ARM64
# return addresses signed (PAC) and indirect branches landing only on marked
# targets (BTI). Left out of sanitizer builds, which bring their own checks.
function(nimbrel_harden target)
  if(NIMBREL_HARDEN AND NOT WIN32 AND NOT NIMBREL_SANITIZE)
    target_compile_options(${target} PRIVATE -fstack-protector-strong -fstack-clash-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      target_compile_options(${target} PRIVATE -mbranch-protection=standard)
    endif()
    target_compile_definitions(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  endif()
endfunction()
