# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Makes the Wine prefix that the Windows tests run in (WINEPREFIX, set by the
# test preset) and turns off Wine's crash debugger in it: a crashing program
# then ends at once with its exception's status, rather than after a
# backtrace and sometimes with status 0.
#   cmake -DWINE=... -P prepare_wine_prefix.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "wineboot failed: ${failed}")
endif()
execute_process(
  COMMAND ${WINE} reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /v Debugger /d "" /f
  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
if(failed)
  message(FATAL_ERROR "could not turn off the crash debugger: ${failed}")
endif()
message(STATUS "Wine prefix $ENV{WINEPREFIX} ready, without a crash debugger")
