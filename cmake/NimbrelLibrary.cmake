# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Builds the shared library from its sources. Test builds make variants of it
# with a platform fault compiled in (see src/platform/).

set(NIMBREL_SOURCES
  ${PROJECT_SOURCE_DIR}/src/common/forking_thread.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/context_slot.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/entry.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/late_buffers.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/live_records.cpp
  ${PROJECT_SOURCE_DIR}/src/frame/tls_context.cpp
  ${PROJECT_SOURCE_DIR}/src/global/global_map.cpp
  ${PROJECT_SOURCE_DIR}/src/global/global_stack.cpp
  ${PROJECT_SOURCE_DIR}/src/global/global_stores.cpp
  ${PROJECT_SOURCE_DIR}/src/thread/thread_buffers.cpp
  ${PROJECT_SOURCE_DIR}/src/thread/thread_map.cpp
  ${PROJECT_SOURCE_DIR}/src/thread/thread_stack.cpp)

if(WIN32)
  set(NIMBREL_PLATFORM_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/windows.cpp)
  # The DLL shares one C++ runtime with its callers: strings, exceptions and
  # error categories cross the boundary, and each needs the same runtime on
  # both sides. These runtime DLLs ship beside it, with their import
  # libraries (cmake/NimbrelRuntime.cmake names both).
  set(NIMBREL_RUNTIME_DLLS "")
  set(NIMBREL_RUNTIME_IMPORT_LIBRARIES "")
  foreach(file libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libstdc++.dll.a libgcc_s.a libwinpthread.dll.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path ${path} REALPATH)
    if(file MATCHES "\\.dll$")
      list(APPEND NIMBREL_RUNTIME_DLLS ${path})
    else()
      list(APPEND NIMBREL_RUNTIME_IMPORT_LIBRARIES ${path})
    endif()
  endforeach()
else()
  set(NIMBREL_PLATFORM_SOURCE ${PROJECT_SOURCE_DIR}/src/platform/linux.cpp)
endif()

include(CheckIPOSupported)
check_ipo_supported(RESULT NIMBREL_LTO_SUPPORTED LANGUAGES CXX)

# What the library and its thread-end entry share: the language, hidden
# symbols, the SONAME, and the warning, sanitizer and hardening flags.
function(nimbrel_shared_object name)
  set_target_properties(${name} PROPERTIES
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  nimbrel_warnings(${name})
  nimbrel_sanitizers(${name})
  nimbrel_harden(${name})
endfunction()

# Linux: every symbol resolved at link time. Clang links its sanitizer
# runtimes into the program alone, so a sanitized object has to leave their
# symbols to be found there.
function(nimbrel_no_undefined_symbols name)
  if(NOT (NIMBREL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
endfunction()

# Linux: the library's thread-end entry, a shared object of its own that the
# library depends on and that is never unloaded (src/platform/
# linux_thread_end.h). Test builds make variants that hold thread ends up.
function(nimbrel_add_thread_end name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "DEFINITIONS" ${ARGN})
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/src/platform/linux_thread_end.cpp
                              ${PROJECT_SOURCE_DIR}/src/platform/linux_late_holds.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  nimbrel_shared_object(${name})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PRIVATE Threads::Threads)
  # It uses nothing of the C++ runtime's, which --as-needed then leaves out.
  target_link_options(${name} PRIVATE -Wl,-z,nodelete -Wl,--as-needed)
  nimbrel_no_undefined_symbols(${name})
endfunction()

function(nimbrel_add_library name)
  cmake_parse_arguments(ARG "" "THREAD_END" "DEFINITIONS" ${ARGN})
  add_library(${name} SHARED ${NIMBREL_SOURCES} ${NIMBREL_PLATFORM_SOURCE})
  target_include_directories(${name}
    PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE
      ${PROJECT_SOURCE_DIR}/src)
  # The header is C++17; inside, C++20 lets the standard library's string
  # code be inlined rather than called in the shared runtime.
  target_compile_features(${name} PUBLIC cxx_std_17 PRIVATE cxx_std_20)
  target_compile_definitions(${name} PRIVATE NIMBREL_BUILDING ${ARG_DEFINITIONS})
  nimbrel_shared_object(${name})
  if(NIMBREL_LTO_SUPPORTED AND NOT WIN32)
    # Lets the one-line platform and record functions inline into each call.
    set_property(TARGET ${name} PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
  endif()
  if(WIN32)
    # The DLL's own entry point, which leaves the runtime's teardown out at
    # process termination (src/platform/windows.cpp).
    target_link_options(${name} PRIVATE -Wl,--entry=NimbrelDllEntry)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NIMBREL_RUNTIME_DLLS} $<TARGET_FILE_DIR:${name}>)
  else()
    find_package(Threads REQUIRED)
    if(NOT ARG_THREAD_END)
      set(ARG_THREAD_END nimbrel_thread_end)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_THREAD_END} Threads::Threads)
    # The thread-end entry is found beside the library wherever both are
    # installed, also by the linker of a program that links the library.
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "\$ORIGIN")
    # Calls into the C runtime (the slot read among them) go straight through
    # the GOT, one jump fewer than through the PLT.
    target_compile_options(${name} PRIVATE -fno-plt)
    target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/exports.map)
    nimbrel_no_undefined_symbols(${name})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports.map)
  endif()
endfunction()
