# OSKEL_SANITIZE=thread|address: every target of this build (libraries, programs, tests) compiled
# and linked with ThreadSanitizer, or with AddressSanitizer and UndefinedBehaviorSanitizer. For the
# test runs of scripts/sanitize.sh; never for a shipped build. -O1 and line tables only keep these
# builds short and their stacks readable; the options come after the build type's own flags, so
# they win over its -O2 -g.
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
elseif(OSKEL_SANITIZE STREQUAL "address")
  # A UBSan finding ends the program, so the test that met it fails instead of printing a line.
  set(oskel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
else()
  message(FATAL_ERROR "OSKEL_SANITIZE=${OSKEL_SANITIZE}: give thread or address")
endif()
add_compile_options(${oskel_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
add_link_options(${oskel_sanitize_flags})
message(STATUS "Sanitizers: ${oskel_sanitize_flags}")
