# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# nimbrel_expect_exports(LINES EXPECTED COUNT): fails unless LINES, one
# demangled name a line, are exactly the names in the file EXPECTED; sets
# COUNT to how many there are.
function(nimbrel_expect_exports lines expected_file count)
  string(REPLACE "\n" ";" symbols "${lines}")
  list(REMOVE_ITEM symbols "")
  list(SORT symbols)
  file(STRINGS ${expected_file} expected)
  list(SORT expected)
  if(NOT symbols STREQUAL expected)
    string(REPLACE ";" "\n  " shown "${symbols}")
    message(FATAL_ERROR "exports differ from ${expected_file}; found:\n  ${shown}")
  endif()
  list(LENGTH symbols found)
  set(${count} ${found} PARENT_SCOPE)
endfunction()
