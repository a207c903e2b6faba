# Cross build of the portable core for 64-bit Windows with Debian's mingw-w64 (posix threads), run
# under wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOSKEL_CORE_ONLY=ON
# The executables are static (no mingw runtime DLL to ship or to find under wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSKEL_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers: std::thread and std::mutex need the winpthreads flavour of the runtime.
set(CMAKE_C_COMPILER ${OSKEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSKEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSKEL_MINGW_TRIPLE}-windres)

# Look for libraries and headers in the mingw sysroot only: the host's /usr/include clashes with
# mingw's C headers.
set(CMAKE_FIND_ROOT_PATH /usr/${OSKEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and add_test commands run through wine (wine64 directly: the `wine` wrapper wants wine32).
find_program(OSKEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OSKEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSKEL_WINE})
endif()

# Header-only libraries come from the host's packages through a folder that holds links to their
# folders alone (see cmake/dependencies.cmake). try_compile projects need none of it.
get_property(OSKEL_IN_TRY_COMPILE GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT OSKEL_IN_TRY_COMPILE AND NOT OSKEL_HEADER_ONLY_ROOT)
  set(OSKEL_HEADER_ONLY_LINKS ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${OSKEL_HEADER_ONLY_LINKS})
  foreach(lib rapidjson CLI)
    if(NOT EXISTS /usr/include/${lib})
      message(FATAL_ERROR "/usr/include/${lib} is missing: install rapidjson-dev and libcli11-dev")
    endif()
    if(NOT EXISTS ${OSKEL_HEADER_ONLY_LINKS}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${OSKEL_HEADER_ONLY_LINKS}/${lib} SYMBOLIC)
    endif()
  endforeach()
  set(OSKEL_HEADER_ONLY_ROOT ${OSKEL_HEADER_ONLY_LINKS} CACHE PATH
      "Folder holding only the header-only libraries (links to their folders)")
endif()
