# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Whether the tests are built when nobody says: for the project itself (and
# where a parent project does not turn BUILD_TESTING off), and only where
# GoogleTest is there, so that the library and its demo build with nothing
# but a compiler and CMake. Asking for the tests makes GoogleTest required.
set(NIMBREL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
set(nimbrel_tests_default OFF)
if(PROJECT_IS_TOP_LEVEL AND (NOT DEFINED BUILD_TESTING OR BUILD_TESTING) AND NOT DEFINED NIMBREL_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    if(EXISTS ${NIMBREL_GOOGLETEST_SOURCE}/CMakeLists.txt)
      set(nimbrel_tests_default ON)
    endif()
  else()
    find_package(GTest QUIET)
    if(GTest_FOUND)
      set(nimbrel_tests_default ON)
    endif()
  endif()
  if(NOT nimbrel_tests_default)
    message(STATUS "GoogleTest not found: the tests are not built "
      "(install libgtest-dev, or ask for them with -DNIMBREL_BUILD_TESTS=ON)")
  endif()
endif()
