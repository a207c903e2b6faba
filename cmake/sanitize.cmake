# OSKEL_SANITIZE=thread|address: every target of this build (libraries, programs, tests) compiled
# and linked with ThreadSanitizer, or with AddressSanitizer and UndefinedBehaviorSanitizer. For the
# test runs of scripts/sanitize.sh; never for a shipped build. The options come after the build
# type's own flags, so they win over its -O2 -g; line tables only keep the builds short and the
# stacks readable. ThreadSanitizer at -O1. AddressSanitizer with UndefinedBehaviorSanitizer at -O0:
# GCC takes about 1.75 times as long to compile our files with both at -O1 as at -O0, and the tests
# mostly wait, so the slower code costs less than the build it saves.
set(OSKEL_SANITIZE "" CACHE STRING "Build with sanitizers: thread, address (with undefined) or empty")
set_property(CACHE OSKEL_SANITIZE PROPERTY STRINGS "" thread address)

if(OSKEL_SANITIZE STREQUAL "")
  return()
endif()
if(WIN32 OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(FATAL_ERROR "OSKEL_SANITIZE needs GCC or Clang on Linux")
endif()
if(OSKEL_SANITIZE STREQUAL "thread")
  set(oskel_sanitize_flags -fsanitize=thread)
  set(oskel_sanitize_level -O1)
elseif(OSKEL_SANITIZE STREQUAL "address")
  # A UBSan finding ends the program, so the test that met it fails instead of printing a line.
  set(oskel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # _FORTIFY_SOURCE needs optimization (glibc warns on every file without it); ASan checks the
  # same buffers.
  set(oskel_sanitize_level -O0 -U_FORTIFY_SOURCE)
else()
  message(FATAL_ERROR "OSKEL_SANITIZE=${OSKEL_SANITIZE}: give thread or address")
endif()
add_compile_options(${oskel_sanitize_flags} -fno-omit-frame-pointer ${oskel_sanitize_level} -g1)
add_link_options(${oskel_sanitize_flags})
message(STATUS "Sanitizers: ${oskel_sanitize_flags}")
