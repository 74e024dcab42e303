# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Fails unless every place that states the version states the project's:
# the Debian changelog's upstream version, the newest entry of CHANGELOG.md
# (dated, not unreleased), the version header and the pkg-config file.
#   cmake -DVERSION=... -DSOURCE_DIR=... -DBINARY_DIR=... -P check_version.cmake
set(mismatches "")

file(STRINGS ${SOURCE_DIR}/debian/changelog debian_top LIMIT_COUNT 1)
if(NOT debian_top MATCHES "^nimbrel \\(([^)-]+)-[^)]+\\)")
  list(APPEND mismatches "debian/changelog: no version in '${debian_top}'")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND mismatches "debian/changelog: upstream version ${CMAKE_MATCH_1}")
endif()

file(STRINGS ${SOURCE_DIR}/CHANGELOG.md entries REGEX "^## ")
list(GET entries 0 newest)
if(NOT newest MATCHES "^## ([0-9.]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
  list(APPEND mismatches "CHANGELOG.md: the newest entry '${newest}' is not a version with its date")
elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND mismatches "CHANGELOG.md: newest entry ${CMAKE_MATCH_1}")
endif()

file(READ ${SOURCE_DIR}/include/nimbrel/version.h header)
string(REGEX MATCH "NIMBREL_VERSION_MAJOR ([0-9]+)" _ "${header}")
set(header_version ${CMAKE_MATCH_1})
foreach(part MINOR PATCH)
  string(REGEX MATCH "NIMBREL_VERSION_${part} ([0-9]+)" _ "${header}")
  string(APPEND header_version ".${CMAKE_MATCH_1}")
endforeach()
string(REGEX MATCH "NIMBREL_VERSION_STRING \"([^\"]*)\"" _ "${header}")
if(NOT header_version STREQUAL VERSION OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND mismatches "version.h: ${header_version}, \"${CMAKE_MATCH_1}\"")
endif()

file(STRINGS ${BINARY_DIR}/nimbrel.pc pc_version REGEX "^Version: ")
if(NOT pc_version STREQUAL "Version: ${VERSION}")
  list(APPEND mismatches "nimbrel.pc: '${pc_version}'")
endif()

if(mismatches)
  list(JOIN mismatches "\n  " text)
  message(FATAL_ERROR "not version ${VERSION}:\n  ${text}")
endif()
message(STATUS "version ${VERSION} everywhere")
