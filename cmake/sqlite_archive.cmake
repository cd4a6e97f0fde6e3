# The SQLite amalgamation from an archive, where scripts/fetch-sqlite cannot run (a native
# Windows build has neither bash nor apt): sqlite.org's sqlite-amalgamation-<n>.zip or
# sqlite-autoconf-<n>.tar.gz, which hold sqlite3.c and sqlite3.h at their top or in their one
# top directory. A full source tarball holds no amalgamation; only the script can make one.
#
#   qor_unpack_sqlite_amalgamation(ARCHIVE WORK_DIR OUT_VAR)
#
# Unpacks ARCHIVE into WORK_DIR/<its SHA-256>, once: a later configure finds it there and does
# no work, and a changed archive is unpacked anew beside it. OUT_VAR is set to the directory
# that holds sqlite3.c and sqlite3.h; anything else ends the configure with what to give.
function(qor_unpack_sqlite_amalgamation archive work_dir out_var)
  if(IS_DIRECTORY ${archive})
    message(FATAL_ERROR "QOR_SQLITE_SOURCE is ${archive}, a directory without sqlite3.c and sqlite3.h")
  endif()
  if(NOT EXISTS ${archive})
    message(FATAL_ERROR "QOR_SQLITE_SOURCE is ${archive}, which does not exist")
  endif()
  file(SHA256 ${archive} sum)
  set(unpacked ${work_dir}/${sum})
  # The mark is written last, so an unpacking cut short is done again.
  if(NOT EXISTS ${unpacked}/.unpacked)
    file(REMOVE_RECURSE ${unpacked})
    file(ARCHIVE_EXTRACT INPUT ${archive} DESTINATION ${unpacked})
    file(TOUCH ${unpacked}/.unpacked)
  endif()
  file(GLOB found LIST_DIRECTORIES false ${unpacked}/sqlite3.c ${unpacked}/*/sqlite3.c)
  list(LENGTH found found_count)
  if(NOT found_count EQUAL 1)
    message(FATAL_ERROR "QOR_SQLITE_SOURCE is ${archive}, which holds ${found_count} sqlite3.c at its top or in a "
                        "directory there, not one. Give the amalgamation: a directory with sqlite3.c and sqlite3.h, or "
                        "sqlite.org's sqlite-amalgamation-<n>.zip; a full source tarball needs scripts/fetch-sqlite, "
                        "which runs on Linux only.")
  endif()
  get_filename_component(directory ${found} DIRECTORY)
  if(NOT EXISTS ${directory}/sqlite3.h)
    message(FATAL_ERROR "QOR_SQLITE_SOURCE is ${archive}, which holds sqlite3.c but no sqlite3.h beside it")
  endif()
  set(${out_var} ${directory} PARENT_SCOPE)
endfunction()
