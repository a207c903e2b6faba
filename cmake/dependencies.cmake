# Every dependency comes from Debian packages (see README); nothing is downloaded at build time.
find_package(Threads REQUIRED)

if(WIN32)
  # The SQLite amalgamation is vendored for the Windows build.
  add_library(oskel_sqlite STATIC ${PROJECT_SOURCE_DIR}/third_party/sqlite/sqlite3.c)
  target_include_directories(oskel_sqlite PUBLIC ${PROJECT_SOURCE_DIR}/third_party/sqlite)
  target_compile_definitions(oskel_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/third_party/sqlite/sqlite3.c
                              PROPERTIES COMPILE_OPTIONS "-w")
  add_library(oskel::sqlite ALIAS oskel_sqlite)
else()
  find_package(SQLite3 REQUIRED)
  add_library(oskel::sqlite ALIAS SQLite::SQLite3)
endif()

# Header-only libraries. For the mingw build the toolchain file points OSKEL_HEADER_ONLY_ROOT at a
# folder that holds only these headers, never the host's include root.
add_library(oskel_rapidjson INTERFACE)
if(OSKEL_HEADER_ONLY_ROOT)
  target_include_directories(oskel_rapidjson SYSTEM INTERFACE ${OSKEL_HEADER_ONLY_ROOT})
else()
  find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
  target_include_directories(oskel_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
endif()
add_library(oskel::rapidjson ALIAS oskel_rapidjson)

add_library(oskel_cli11 INTERFACE)
if(OSKEL_HEADER_ONLY_ROOT)
  target_include_directories(oskel_cli11 SYSTEM INTERFACE ${OSKEL_HEADER_ONLY_ROOT})
else()
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  target_include_directories(oskel_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
endif()
add_library(oskel::cli11 ALIAS oskel_cli11)

if(NOT WIN32 AND NOT OSKEL_CORE_ONLY)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_library(MAGIC_LIBRARY magic REQUIRED)
  find_path(MAGIC_INCLUDE_DIR magic.h REQUIRED)
endif()
