# Installing the library as a package (cmake --install): libqor.a, the public headers and
# nothing else of src/, the bundled SQLite's library and header, a CMake package
# (find_package(qor CONFIG)), a pkg-config file and, when it is built, the qor command line
# with its manual page and bash completion.
#
# The library is static, so what it links privately must reach the program that links it:
# the CMake package finds those dependencies itself, and qor.pc names them as private
# libraries (pkg-config --libs --static qor).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qor)

# qor_sqlite goes along: the project's own static SQLite (libqor_sqlite.a) when it is bundled,
# or, with QOR_SQLITE=system, a name for the system's library that the package finds again.
install(TARGETS qor qor_sqlite EXPORT qorTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(FILES ${QOR_GENERATED_INCLUDE_DIR}/qor/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qor)
# The bundled SQLite's header goes along, so that a program using SQLite itself compiles and
# links against the same one as the library (#include <qor/sqlite/sqlite3.h>, link
# qor::qor_sqlite): one SQLite in the process. With QOR_SQLITE=system the system's header is
# that one.
if(QOR_SQLITE STREQUAL "bundled")
  install(FILES ${QOR_SQLITE_DIR}/sqlite3.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qor/sqlite)
endif()
install(EXPORT qorTargets NAMESPACE qor:: DESTINATION ${QOR_CMAKE_PACKAGE_DIR})

# The command line comes with the package when it is built, with its manual page and its bash
# completion where the platform has them (tools/qor/CMakeLists.txt).
if(TARGET qor_cli)
  install(TARGETS qor_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(QOR_MANUAL_PAGE)
    install(FILES ${QOR_MANUAL_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  if(QOR_BASH_COMPLETION)
    install(FILES ${QOR_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME qor)
  endif()
endif()

# What libqor.a links: SQLite and threads, and Winsock on Windows.
set(QOR_PC_LIBS_PRIVATE "")
if(QOR_SQLITE STREQUAL "system")
  set(QOR_CONFIG_DEPENDENCIES "find_dependency(SQLite3)")
  set(QOR_PC_REQUIRES_PRIVATE "sqlite3")
else()
  set(QOR_CONFIG_DEPENDENCIES "")
  set(QOR_PC_REQUIRES_PRIVATE "")
  string(APPEND QOR_PC_LIBS_PRIVATE " -lqor_sqlite")
  if(NOT WIN32)
    foreach(library IN LISTS CMAKE_DL_LIBS ITEMS m)
      string(APPEND QOR_PC_LIBS_PRIVATE " -l${library}")
    endforeach()
  endif()
endif()
string(APPEND QOR_PC_LIBS_PRIVATE " ${CMAKE_THREAD_LIBS_INIT}")
if(WIN32)
  string(APPEND QOR_PC_LIBS_PRIVATE " -lws2_32 -liphlpapi -ladvapi32")
endif()
string(STRIP "${QOR_PC_LIBS_PRIVATE}" QOR_PC_LIBS_PRIVATE)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qorConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/qorConfig.cmake
                              INSTALL_DESTINATION ${QOR_CMAKE_PACKAGE_DIR})
# 0.x: a new minor version may change the interface, so only the same minor version matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorConfig.cmake ${PROJECT_BINARY_DIR}/qorConfigVersion.cmake
        DESTINATION ${QOR_CMAKE_PACKAGE_DIR})

set(QOR_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QOR_PC_PREFIX_FROM_PCDIR /prefix/${QOR_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" QOR_PC_PREFIX_FROM_PCDIR "${QOR_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qor.pc.in ${PROJECT_BINARY_DIR}/qor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qor.pc DESTINATION ${QOR_PC_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
