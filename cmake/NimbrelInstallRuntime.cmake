# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Taken in as a subproject (add_subdirectory, FetchContent), the library
# installs with its parent only what the parent's programs need to run: on
# Linux the library and its thread-end entry, which finds the library beside
# it, in the parent's library folder; on Windows the DLL and the C++ runtime
# DLLs it needs, in the parent's program folder. No headers, no package.
if(WIN32)
  install(TARGETS nimbrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(FILES ${NIMBREL_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
else()
  install(TARGETS nimbrel nimbrel_thread_end
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
endif()
