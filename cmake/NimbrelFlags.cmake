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
