# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Part of the installed Windows package: the C++ runtime DLLs that
# libnimbrel.dll needs, installed beside it in bin/, as imported targets that
# Nimbrel::nimbrel depends on. $<TARGET_RUNTIME_DLLS:app> of a program that
# links Nimbrel::nimbrel then lists them with the library's own DLL. Their
# import libraries are the ones g++ links anyway; the program's compiler must
# be the same mingw-w64 flavour (POSIX threads) as the library's.
get_filename_component(_nimbrel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
foreach(_nimbrel_runtime IN ITEMS
    "stdcxx:libstdc++-6.dll:libstdc++.dll.a"
    "gcc:libgcc_s_seh-1.dll:libgcc_s.a"
    "winpthread:libwinpthread-1.dll:libwinpthread.dll.a")
  string(REPLACE ":" ";" _nimbrel_runtime "${_nimbrel_runtime}")
  list(GET _nimbrel_runtime 0 _nimbrel_name)
  list(GET _nimbrel_runtime 1 _nimbrel_dll)
  list(GET _nimbrel_runtime 2 _nimbrel_import)
  if(NOT TARGET Nimbrel::runtime_${_nimbrel_name})
    add_library(Nimbrel::runtime_${_nimbrel_name} SHARED IMPORTED)
    set_target_properties(Nimbrel::runtime_${_nimbrel_name} PROPERTIES
      IMPORTED_LOCATION "${_nimbrel_prefix}/bin/${_nimbrel_dll}"
      IMPORTED_IMPLIB "${_nimbrel_prefix}/lib/${_nimbrel_import}")
    set_property(TARGET Nimbrel::nimbrel APPEND PROPERTY INTERFACE_LINK_LIBRARIES Nimbrel::runtime_${_nimbrel_name})
  endif()
endforeach()
unset(_nimbrel_prefix)
unset(_nimbrel_runtime)
unset(_nimbrel_name)
unset(_nimbrel_dll)
unset(_nimbrel_import)
