# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Asio for the tests and examples that hand context to its executors:
# NIMBREL_HAVE_ASIO where its headers are found, and, where its C++20
# coroutines build too, the interface target nimbrel_asio_coroutines that
# programs using them link.
include_guard(GLOBAL)
include(CheckIncludeFileCXX)
include(CheckCXXSourceCompiles)

check_include_file_cxx(asio.hpp NIMBREL_HAVE_ASIO)
if(NIMBREL_HAVE_ASIO)
  # Asio 1.22 turns its coroutines on under clang only with libc++; with
  # libstdc++ they work once asked for. Its thread-local keyword extension,
  # used for its per-thread state, is kept across a coroutine's suspension by
  # clang, which corrupts Asio's own heap once a coroutine changes threads, so
  # it is turned off for the standard thread_local. Asked for under every
  # compiler, GCC's too (which needs none of it), so that clang-tidy, reading
  # a GCC build's compile commands, sees the same program.
  set(nimbrel_asio_coroutine_definitions
    ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
  list(TRANSFORM nimbrel_asio_coroutine_definitions PREPEND -D OUTPUT_VARIABLE nimbrel_asio_coroutine_flags)
  string(JOIN " " CMAKE_REQUIRED_FLAGS -std=c++20 ${nimbrel_asio_coroutine_flags})
  check_cxx_source_compiles([=[
    #include <asio/awaitable.hpp>
    asio::awaitable<void> Nothing() { co_return; }
    int main() { return 0; }
  ]=] NIMBREL_HAVE_ASIO_COROUTINES)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NIMBREL_HAVE_ASIO_COROUTINES)
    find_package(Threads REQUIRED)
    add_library(nimbrel_asio_coroutines INTERFACE)
    target_compile_definitions(nimbrel_asio_coroutines INTERFACE ${nimbrel_asio_coroutine_definitions})
    target_compile_features(nimbrel_asio_coroutines INTERFACE cxx_std_20)
    target_link_libraries(nimbrel_asio_coroutines INTERFACE Threads::Threads)
    # GCC 12 reports Asio's coroutine frames, which Asio's own operator new
    # and delete make and free, as freed by a mismatched delete. Asio's
    # scheduler uses a fence, which GCC's ThreadSanitizer cannot follow and
    # warns of; its locks around the fence are what the programs rely on.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(nimbrel_asio_coroutines INTERFACE -Wno-mismatched-new-delete)
      if(NIMBREL_SANITIZE STREQUAL "thread")
        target_compile_options(nimbrel_asio_coroutines INTERFACE -Wno-tsan)
      endif()
    endif()
  endif()
endif()
