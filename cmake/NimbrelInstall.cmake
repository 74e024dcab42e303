# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Installs the headers, the library with its SONAME links (on Linux with its
# thread-end entry beside it), a CMake package (find_package(Nimbrel 1
# CONFIG) gives Nimbrel::nimbrel) and nimbrel.pc, in two components: Runtime
# (what a program needs to run) and Development.
# On Windows the C++ runtime DLLs go beside the library's, and the package
# names them for $<TARGET_RUNTIME_DLLS:...>; the project's toolchain file is
# installed with it.
include(CMakePackageConfigHelpers)

set(NIMBREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nimbrel)

set(nimbrel_installed_libraries nimbrel)
if(NOT WIN32)
  list(APPEND nimbrel_installed_libraries nimbrel_thread_end)
endif()
install(TARGETS ${nimbrel_installed_libraries} EXPORT NimbrelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(DIRECTORY include/nimbrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
# The licence goes with the library, where users of an installed tree look.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nimbrel COMPONENT Runtime)
if(WIN32)
  install(FILES ${NIMBREL_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  install(FILES ${NIMBREL_RUNTIME_IMPORT_LIBRARIES} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(FILES cmake/NimbrelRuntime.cmake cmake/mingw-w64-x86_64.cmake
    DESTINATION ${NIMBREL_CMAKE_DIR} COMPONENT Development)
endif()

install(EXPORT NimbrelTargets NAMESPACE Nimbrel:: DESTINATION ${NIMBREL_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(cmake/NimbrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NimbrelConfig.cmake INSTALL_DESTINATION ${NIMBREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NimbrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NimbrelConfig.cmake ${PROJECT_BINARY_DIR}/NimbrelConfigVersion.cmake
  DESTINATION ${NIMBREL_CMAKE_DIR} COMPONENT Development)

# The prefix is found from where the file is (${pcfiledir}), so that an
# installed tree still works once moved, as packagers and package managers
# move them. Under /usr the paths are plain instead, as pkg-config leaves
# out system directories only when they are spelt plainly, and a system
# package is never moved. The file is made at install time, for the prefix
# installed to; the build tree's copy names the configured prefix.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(NIMBREL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(NIMBREL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(NIMBREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/nimbrel.pc.in ${PROJECT_BINARY_DIR}/nimbrel.pc @ONLY)
set(NIMBREL_PC_PREFIX "@NIMBREL_INSTALLED_PREFIX@")
configure_file(cmake/nimbrel.pc.in ${PROJECT_BINARY_DIR}/nimbrel.pc.install @ONLY)
set(nimbrel_pc_prefix_code "set(NIMBREL_INSTALLED_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH nimbrel_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" nimbrel_pc_up "${nimbrel_pc_up}")
  string(APPEND nimbrel_pc_prefix_code "
  if(NOT NIMBREL_INSTALLED_PREFIX STREQUAL \"/usr\")
    set(NIMBREL_INSTALLED_PREFIX \"\\\${pcfiledir}/${nimbrel_pc_up}\")
  endif()")
endif()
install(CODE "
  ${nimbrel_pc_prefix_code}
  configure_file(\"${PROJECT_BINARY_DIR}/nimbrel.pc.install\" \"${PROJECT_BINARY_DIR}/installed/nimbrel.pc\" @ONLY)"
  COMPONENT Development)
install(FILES ${PROJECT_BINARY_DIR}/installed/nimbrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
