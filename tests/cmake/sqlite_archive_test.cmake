# cmake/sqlite_archive.cmake, which a native Windows build uses for an archive given as
# QOR_SQLITE_SOURCE, on archives made here from this build's own amalgamation: a zip with the
# two files at its top (sqlite-amalgamation-<n>.zip), a tarball with them in its one directory
# (sqlite-autoconf-<n>.tar.gz), and a tarball without them, which must end the configure with
# a message that says what to give.
#
#   cmake -DQOR_SOURCE_DIR=<project> -DAMALGAMATION=<dir> -DWORK=<scratch dir> -P sqlite_archive_test.cmake
include(${QOR_SOURCE_DIR}/cmake/sqlite_archive.cmake)

# Re-run by the case that must fail, to unpack ARCHIVE alone in a CMake of its own.
if(DEFINED ARCHIVE)
  qor_unpack_sqlite_amalgamation(${ARCHIVE} ${WORK}/unpacked found)
  return()
endif()

function(fail)
  string(CONCAT text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# make_archive(NAME zip|tar.gz TOP [FILE...]): WORK/NAME from the FILEs of the amalgamation,
# inside the directory TOP unless TOP is "."; "none" for FILE gives an archive with a README only.
function(make_archive name kind top)
  set(tree ${WORK}/trees/${name})
  file(MAKE_DIRECTORY ${tree}/${top})
  foreach(file IN LISTS ARGN)
    if(file STREQUAL "none")
      file(WRITE ${tree}/${top}/README.md "no amalgamation here\n")
    else()
      file(COPY ${AMALGAMATION}/${file} DESTINATION ${tree}/${top})
    endif()
  endforeach()
  file(GLOB entries RELATIVE ${tree} ${tree}/*)
  if(kind STREQUAL "zip")
    set(tar_arguments cf ${WORK}/${name} --format=zip)
  else()
    set(tar_arguments czf ${WORK}/${name} --format=gnutar)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${tar_arguments} ${entries}
                  WORKING_DIRECTORY ${tree} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(REMOVE_RECURSE ${WORK})
make_archive(sqlite-amalgamation.zip zip . sqlite3.c sqlite3.h)
make_archive(sqlite-autoconf.tar.gz tar.gz sqlite-autoconf-3530400 sqlite3.c sqlite3.h)
make_archive(sqlite-src.tar.gz tar.gz sqlite-src-3530400 none)
make_archive(no-header.zip zip sqlite-amalgamation sqlite3.c)

foreach(archive sqlite-amalgamation.zip sqlite-autoconf.tar.gz)
  qor_unpack_sqlite_amalgamation(${WORK}/${archive} ${WORK}/unpacked found)
  foreach(file sqlite3.c sqlite3.h)
    file(SHA256 ${found}/${file} got)
    file(SHA256 ${AMALGAMATION}/${file} wanted)
    if(NOT got STREQUAL wanted)
      fail("${archive}: ${found}/${file} is not the amalgamation's ${file}")
    endif()
  endforeach()
  # A later configure takes what is unpacked, without unpacking again.
  file(WRITE ${found}/left-by-the-test "")
  qor_unpack_sqlite_amalgamation(${WORK}/${archive} ${WORK}/unpacked found_again)
  if(NOT found_again STREQUAL found OR NOT EXISTS ${found}/left-by-the-test)
    fail("${archive}: unpacked again into ${found_again}")
  endif()
endforeach()

foreach(case "sqlite-src.tar.gz|holds 0 sqlite3.c" "no-header.zip|but no sqlite3.h" "missing.zip|does not exist")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 archive)
  list(GET case 1 said)
  execute_process(COMMAND ${CMAKE_COMMAND} -DQOR_SOURCE_DIR=${QOR_SOURCE_DIR} -DWORK=${WORK}
                          -DARCHIVE=${WORK}/${archive} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
  if(result EQUAL 0 OR NOT errors MATCHES "${said}")
    fail("${archive}: wanted a failure saying \"${said}\"; got ${result}: ${errors}")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
