# The other third-party pieces: nlohmann JSON as the target qor_json, CLI11 (with the command
# line) as qor_cli11, threads, and (with the tests) GoogleTest.
#
# Natively they come from the system or the package manager. Cross-compiled, the compiler must
# not see the build machine's /usr/include as a whole, so a directory of the build tree holds
# links to just the JSON and CLI11 headers, which are header-only and the same on every
# platform; and GoogleTest is built from its sources (Debian's googletest package puts them in
# /usr/src/googletest).
find_package(Threads REQUIRED)

# The library itself needs none of them: a library-only configure (tests, command line and
# benchmarks off) looks for nothing but threads.
if(QOR_BUILD_TESTS OR QOR_BUILD_CLI OR QOR_BUILD_BENCH)
  set(QOR_NEEDS_JSON ON)
else()
  set(QOR_NEEDS_JSON OFF)
endif()

# Cross-compiled: QOR_HEADER_DIR/name becomes a link to the build machine's headers in
# QOR_HOST_INCLUDE_DIR/name, where the header probe must be.
if(CMAKE_CROSSCOMPILING)
  set(QOR_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the build machine keeps nlohmann/ and CLI/")
  set(QOR_HEADER_DIR ${CMAKE_BINARY_DIR}/third-party-include)
endif()
function(qor_link_host_headers name probe)
  if(NOT EXISTS ${QOR_HOST_INCLUDE_DIR}/${probe})
    message(FATAL_ERROR "${QOR_HOST_INCLUDE_DIR}/${probe} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${QOR_HEADER_DIR})
  file(CREATE_LINK ${QOR_HOST_INCLUDE_DIR}/${name} ${QOR_HEADER_DIR}/${name} SYMBOLIC)
endfunction()

add_library(qor_json INTERFACE)
if(NOT QOR_NEEDS_JSON)
  # Nothing that is built reads or writes JSON through nlohmann.
elseif(CMAKE_CROSSCOMPILING)
  qor_link_host_headers(nlohmann nlohmann/json.hpp)
  target_include_directories(qor_json SYSTEM INTERFACE ${QOR_HEADER_DIR})
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  target_link_libraries(qor_json INTERFACE nlohmann_json::nlohmann_json)
endif()

add_library(qor_cli11 INTERFACE)
if(NOT QOR_BUILD_CLI)
  # No command line, no CLI11.
elseif(CMAKE_CROSSCOMPILING)
  qor_link_host_headers(CLI CLI/CLI.hpp)
  target_include_directories(qor_cli11 SYSTEM INTERFACE ${QOR_HEADER_DIR})
else()
  find_package(CLI11 CONFIG REQUIRED)
  target_link_libraries(qor_cli11 INTERFACE CLI11::CLI11)
endif()

if(QOR_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    set(QOR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build with")
  else()
    set(QOR_GTEST_SOURCE_DIR "" CACHE PATH "GoogleTest sources to build with (empty: find_package)")
  endif()
  if(QOR_GTEST_SOURCE_DIR)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${QOR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
    endif()
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
