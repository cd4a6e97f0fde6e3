# The SQLite the stores, the tests' probes and the benchmarks' floors link: the target
# qor_sqlite, one static library for every platform.
#
# QOR_SQLITE=bundled (the default): the amalgamation that scripts/fetch-sqlite makes from
# Debian's pinned sqlite3 source package, or from QOR_SQLITE_SOURCE when that is given,
# compiled once in this build tree. Versions 3.7.0 to 3.51.2 can corrupt a database in WAL mode
# when several connections write or checkpoint at the same moment, which is exactly how the
# spool and the registry are used; 3.51.3 fixed it.
#
# QOR_SQLITE=system: the SQLite that find_package finds (Debian's libsqlite3-dev, vcpkg's
# sqlite3). One older than that fix is refused in a native Windows build; on Linux it gets a
# warning, since Debian 12's 3.40 serves to compare against (doc/performance.md).
#
# A native Windows build cannot run the script (it needs bash and Debian's apt): there
# QOR_SQLITE_SOURCE names a directory with sqlite3.c and sqlite3.h or an archive of the
# amalgamation, and without one the default is system.
if(CMAKE_HOST_WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(QOR_NATIVE_WINDOWS ON)
else()
  set(QOR_NATIVE_WINDOWS OFF)
endif()
set(QOR_SQLITE_SOURCE "$ENV{QOR_SQLITE_SOURCE}" CACHE STRING
    "Offline: a directory with sqlite3.c and sqlite3.h, or a SQLite tarball (native Windows: an amalgamation archive)")
if(QOR_NATIVE_WINDOWS AND NOT QOR_SQLITE_SOURCE)
  set(QOR_SQLITE_DEFAULT system)
else()
  set(QOR_SQLITE_DEFAULT bundled)
endif()
# The default follows QOR_SQLITE_SOURCE for as long as QOR_SQLITE holds the default it was
# given, so that a source named at a later configure is taken; a value the user set stays. The
# last set, without FORCE, gives a value from the command line its type, which
# scripts/check-package reads from the cache.
set(sqlite_choice_help "Which SQLite to link: bundled (built here) or system")
if(NOT DEFINED CACHE{QOR_SQLITE} OR QOR_SQLITE STREQUAL "${QOR_SQLITE_DEFAULT_TAKEN}")
  set(QOR_SQLITE ${QOR_SQLITE_DEFAULT} CACHE STRING "${sqlite_choice_help}" FORCE)
  set(QOR_SQLITE_DEFAULT_TAKEN ${QOR_SQLITE_DEFAULT} CACHE INTERNAL "The default that QOR_SQLITE was given")
endif()
set(QOR_SQLITE ${QOR_SQLITE_DEFAULT} CACHE STRING "${sqlite_choice_help}")
set_property(CACHE QOR_SQLITE PROPERTY STRINGS bundled system)
set(QOR_SQLITE_SAFE_VERSION 3.51.3)

if(QOR_SQLITE STREQUAL "system")
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "QOR_SQLITE=system needs a SQLite built for the target; Debian has none for Windows")
  endif()
  find_package(SQLite3 REQUIRED)
  set(QOR_SQLITE_VERSION ${SQLite3_VERSION})
  if(QOR_SQLITE_VERSION VERSION_LESS QOR_SQLITE_SAFE_VERSION)
    string(CONCAT older "The system's SQLite is ${QOR_SQLITE_VERSION}. Versions before ${QOR_SQLITE_SAFE_VERSION} "
                        "can corrupt a database in WAL mode when several connections write or checkpoint at once, as "
                        "the spool and the registry do.")
    if(QOR_NATIVE_WINDOWS)
      message(FATAL_ERROR "${older} Build the project's own: configure with -DQOR_SQLITE=bundled "
                          "-DQOR_SQLITE_SOURCE=<a directory with sqlite3.c and sqlite3.h, or an amalgamation archive "
                          "such as sqlite-amalgamation-3510300.zip> (doc/windows.md).")
    endif()
    message(WARNING "${older} Configure with -DQOR_SQLITE=bundled for a safe one.")
  endif()
  add_library(qor_sqlite INTERFACE)
  target_link_libraries(qor_sqlite INTERFACE SQLite::SQLite3)
  message(STATUS "SQLite ${QOR_SQLITE_VERSION}: the system's (${SQLite3_LIBRARIES})")
  return()
endif()

if(NOT QOR_SQLITE STREQUAL "bundled")
  message(FATAL_ERROR "QOR_SQLITE is '${QOR_SQLITE}': use bundled or system")
endif()

# A directory of sqlite3.c and sqlite3.h is used as it is; on native Windows an archive is
# unpacked here (cmake/sqlite_archive.cmake); anything else goes through the script and its cache.
if(QOR_SQLITE_SOURCE AND EXISTS ${QOR_SQLITE_SOURCE}/sqlite3.c AND EXISTS ${QOR_SQLITE_SOURCE}/sqlite3.h)
  set(QOR_SQLITE_AMALGAMATION ${QOR_SQLITE_SOURCE})
elseif(QOR_NATIVE_WINDOWS)
  if(NOT QOR_SQLITE_SOURCE)
    message(FATAL_ERROR "QOR_SQLITE is bundled, but a native Windows build cannot fetch SQLite (scripts/fetch-sqlite "
                        "needs bash and Debian's apt): configure with -DQOR_SQLITE_SOURCE=<a directory with sqlite3.c "
                        "and sqlite3.h, or an amalgamation archive such as sqlite-amalgamation-3510300.zip> "
                        "(doc/windows.md).")
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/sqlite_archive.cmake)
  qor_unpack_sqlite_amalgamation(${QOR_SQLITE_SOURCE} ${CMAKE_BINARY_DIR}/sqlite-archive QOR_SQLITE_AMALGAMATION)
else()
  set(fetch_arguments "")
  if(QOR_SQLITE_SOURCE)
    list(APPEND fetch_arguments --source ${QOR_SQLITE_SOURCE})
  endif()
  # Its progress and the version it took go straight to the terminal; the last line of its
  # standard output names the directory.
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite ${fetch_arguments}
                  OUTPUT_VARIABLE fetch_output
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-sqlite failed (${fetch_result}). Offline, point QOR_SQLITE_SOURCE at a "
                        "directory with sqlite3.c and sqlite3.h or at a SQLite source tarball; or configure with "
                        "-DQOR_SQLITE=system.")
  endif()
  string(STRIP "${fetch_output}" fetch_output)
  string(REGEX REPLACE "^.*\n" "" QOR_SQLITE_AMALGAMATION "${fetch_output}")
endif()

# A copy in the build tree keeps it whole when the cache is cleared; the copies are rewritten
# only when their content changes, so the library is compiled again only then.
set(QOR_SQLITE_DIR ${CMAKE_BINARY_DIR}/sqlite)
foreach(file sqlite3.c sqlite3.h)
  configure_file(${QOR_SQLITE_AMALGAMATION}/${file} ${QOR_SQLITE_DIR}/${file} COPYONLY)
endforeach()

file(STRINGS ${QOR_SQLITE_DIR}/sqlite3.h version_line REGEX "^#define SQLITE_VERSION +\"[0-9.]+\"")
string(REGEX REPLACE "^.*\"([0-9.]+)\".*$" "\\1" QOR_SQLITE_VERSION "${version_line}")
if(NOT QOR_SQLITE_VERSION)
  message(FATAL_ERROR "${QOR_SQLITE_AMALGAMATION}/sqlite3.h names no SQLITE_VERSION")
endif()
if(QOR_SQLITE_VERSION VERSION_LESS QOR_SQLITE_SAFE_VERSION)
  message(WARNING "The SQLite in ${QOR_SQLITE_AMALGAMATION} is ${QOR_SQLITE_VERSION}; versions before "
                  "${QOR_SQLITE_SAFE_VERSION} can corrupt a database in WAL mode under concurrent writers.")
endif()
message(STATUS "SQLite ${QOR_SQLITE_VERSION}: built here from ${QOR_SQLITE_AMALGAMATION}")

# Third-party C: compiled with the build type's flags but none of this project's warning or
# sanitizer flags (they are added after this file), like the system library it replaces. The
# stores open every connection with SQLITE_OPEN_NOMUTEX, which needs a build that can be used
# from several threads; SQLITE_THREADSAFE=1 (SQLite's own default) is that, and keeps the
# per-connection mutex for any caller that asks for it. Everything else is SQLite's default.
#
# SQLite's recovery extension (ext/recover of the same source, which scripts/fetch-sqlite keeps
# in recover/ beside the amalgamation) goes into the same library, so that qor spool repair
# salvages a broken spool with SQLite's own reader of damaged pages; it reads them through the
# sqlite_dbpage table, which SQLITE_ENABLE_DBPAGE_VTAB adds. A source without recover/ (an
# amalgamation archive) builds without it, and the repair then says it cannot salvage.
set(QOR_SQLITE_RECOVER_FILES sqlite3recover.c sqlite3recover.h dbdata.c)
set(QOR_SQLITE_RECOVER ON)
foreach(file ${QOR_SQLITE_RECOVER_FILES})
  if(NOT EXISTS ${QOR_SQLITE_AMALGAMATION}/recover/${file})
    set(QOR_SQLITE_RECOVER OFF)
  endif()
endforeach()
set(recover_sources "")
if(QOR_SQLITE_RECOVER)
  foreach(file ${QOR_SQLITE_RECOVER_FILES})
    configure_file(${QOR_SQLITE_AMALGAMATION}/recover/${file} ${QOR_SQLITE_DIR}/recover/${file} COPYONLY)
  endforeach()
  set(recover_sources ${QOR_SQLITE_DIR}/recover/sqlite3recover.c ${QOR_SQLITE_DIR}/recover/dbdata.c)
  message(STATUS "SQLite's recovery extension: built from ${QOR_SQLITE_AMALGAMATION}/recover")
else()
  message(STATUS "SQLite's recovery extension: not in ${QOR_SQLITE_AMALGAMATION}; qor spool repair cannot salvage")
endif()
add_library(qor_sqlite STATIC ${QOR_SQLITE_DIR}/sqlite3.c ${recover_sources})
if(QOR_SQLITE_RECOVER)
  target_compile_definitions(qor_sqlite PRIVATE SQLITE_ENABLE_DBPAGE_VTAB INTERFACE QOR_SQLITE_RECOVER=1)
  target_include_directories(qor_sqlite SYSTEM PUBLIC $<BUILD_INTERFACE:${QOR_SQLITE_DIR}/recover>)
endif()
# In the build tree the header is found as <sqlite3.h>; the installed package ships it as
# <qor/sqlite/sqlite3.h> beside the library (cmake/install.cmake), for programs that use
# SQLite themselves.
target_include_directories(qor_sqlite SYSTEM PUBLIC $<BUILD_INTERFACE:${QOR_SQLITE_DIR}>)
target_compile_definitions(qor_sqlite PRIVATE SQLITE_THREADSAFE=1)
# On Windows the WAL writer lock blocks in the kernel (LockFileEx on an overlapped handle)
# rather than being polled by the busy handler, whose pauses the system timer stretches to
# whole ticks: a waiter takes the lock the moment it is freed. The library bounds each such
# wait by the busy timeout (src/sqlite/sqlite.cpp), and locks that cannot block still go
# through the busy handler. Linux keeps SQLite's default here, and its queue of writers.
if(WIN32)
  target_compile_definitions(qor_sqlite PRIVATE SQLITE_ENABLE_SETLK_TIMEOUT=1 INTERFACE QOR_SQLITE_BLOCKING_LOCKS=1)
endif()
if(MSVC)
  target_compile_options(qor_sqlite PRIVATE /w)
else()
  target_compile_options(qor_sqlite PRIVATE -w)
endif()
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(qor_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endif()
