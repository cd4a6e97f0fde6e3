# One whole run of sync_prompt_render.exe under Wine, the way a person would start it, with a
# gh.exe stand-in on PATH, and what its report and exit status must then be.
#   cmake -DWINE=... -DWINESERVER=... -DEXECUTABLE=... -DFACE=ok|missing|slow
#         -DFAKE_GH_DIR=<where fake_gh_ok.exe and fake_gh_slow.exe are> -DWORK_DIR=...
#         -P sync_prompt_render_face.cmake
#   ok       gh answers at once: every scenario passes and none is skipped
#   missing  no gh on PATH: the unset scenario writes its skip line to standard error, and
#            the run passes
#   slow     gh answers after 1.5 s, beyond the probe's 500 ms: the gate waits for it, the
#            library's probe does not, so the unset scenario fails at its outcome assertion
#            while the two others pass
# Either way no temporary home may be left behind. The caller's environment carries
# WINEPREFIX and WINEDEBUG.
foreach(variable WINE WINESERVER EXECUTABLE FACE FAKE_GH_DIR WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "sync_prompt_render_face.cmake needs -D${variable}=...")
  endif()
endforeach()

set(SKIP_LINE "skip: gh not installed on test runner (Unset render path requires gh present)")

# The entries NAME matches (a find pattern) directly inside the directories DIRS, listed by
# find(1): Wine runs on a POSIX host, and CMake itself lists directories only by globbing.
function(list_entries out name)
  set(found "")
  if(ARGN)
    execute_process(COMMAND find ${ARGN} -mindepth 1 -maxdepth 1 -name ${name}
                    OUTPUT_VARIABLE found RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot list ${ARGN}")
    endif()
    string(REPLACE "\n" ";" found "${found}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Wine's TEMP and TMP, where the scenarios make their homes: C:\users\<user>\Temp.
set(WINE_USERS "$ENV{WINEPREFIX}/drive_c/users")
list_entries(user_dirs "*" ${WINE_USERS})
list_entries(wine_temp Temp ${user_dirs})
if(NOT wine_temp)
  message(FATAL_ERROR "no temporary directory ${WINE_USERS}/*/Temp in the Wine prefix")
endif()
set(TEMP_HOMES "qor-sync-prompt-render-*")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/bin)
if(FACE STREQUAL "ok" OR FACE STREQUAL "slow")
  file(COPY_FILE ${FAKE_GH_DIR}/fake_gh_${FACE}.exe ${WORK_DIR}/bin/gh.exe)
elseif(NOT FACE STREQUAL "missing")
  message(FATAL_ERROR "unknown FACE '${FACE}'")
endif()
# Wine puts WINEPATH in front of the Windows PATH, whose other directories hold no gh.exe.
# Its drive Z: is the root of the build machine's file system.
string(REPLACE "/" "\\" bin_dir "Z:${WORK_DIR}/bin")
set(ENV{WINEPATH} "${bin_dir}")

list_entries(leftovers_before ${TEMP_HOMES} ${wine_temp})
# Output into files, not CTest's pipe: see run_under_wine.cmake.
set(out ${WORK_DIR}/stdout)
set(err ${WORK_DIR}/stderr)
# With gh answering at once, a run whose gate skipped or whose probe found no answer missed the
# 500 ms under load (Wine starts processes slowly); it runs again, three runs at most. A gh
# that never answered in time would still fail every run.
foreach(run RANGE 1 3)
  execute_process(COMMAND ${WINE} ${EXECUTABLE} --gtest_color=no
                  OUTPUT_FILE ${out} ERROR_FILE ${err}
                  RESULT_VARIABLE result
                  TIMEOUT 240)
  execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
  execute_process(COMMAND ${WINESERVER} -w TIMEOUT 30)
  if(NOT FACE STREQUAL "ok")
    break()
  endif()
  file(READ ${out} stdout_text)
  file(READ ${err} stderr_text)
  string(FIND "${stdout_text}" "Unset + gh present must Deliver" missed_probe)
  string(FIND "${stderr_text}" "${SKIP_LINE}" missed_gate)
  if(missed_probe EQUAL -1 AND missed_gate EQUAL -1)
    break()
  endif()
  message(STATUS "gh.exe missed the grace period in run ${run}")
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "--- standard output:")
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${out})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "--- standard error:")
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${err})

file(READ ${out} stdout_text)
# Standard error is binary, as standard output is: its lines end in LF alone.
file(STRINGS ${err} stderr_lines)
file(READ ${err} stderr_text)

set(failures "")
string(FIND "${stderr_text}" "\r" carriage_return_at)
if(NOT carriage_return_at EQUAL -1)
  list(APPEND failures "standard error holds a carriage return (text mode)")
endif()
macro(expect_in_stdout text)
  string(FIND "${stdout_text}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND failures "standard output lacks: ${text}")
  endif()
endmacro()

list(FIND stderr_lines "${SKIP_LINE}" skip_at)
if(FACE STREQUAL "slow")
  if(result EQUAL 0)
    list(APPEND failures "exit status 0, expected a failed run")
  endif()
  expect_in_stdout("Unset + gh present must Deliver")
  expect_in_stdout("[  FAILED  ] SyncPromptRender.unset_fixture_delivers_one_envelope_to_perch_spool")
  expect_in_stdout("[  PASSED  ] 2 tests.")
else()
  if(NOT result EQUAL 0)
    list(APPEND failures "exit status ${result}, expected 0")
  endif()
  expect_in_stdout("[  PASSED  ] 3 tests.")
endif()
if(FACE STREQUAL "missing" AND skip_at EQUAL -1)
  list(APPEND failures "standard error lacks the line: ${SKIP_LINE}")
elseif(NOT FACE STREQUAL "missing" AND NOT skip_at EQUAL -1)
  list(APPEND failures "the unset scenario was skipped, although gh.exe is on PATH")
endif()

list_entries(leftovers_after ${TEMP_HOMES} ${wine_temp})
if(leftovers_before)
  list(REMOVE_ITEM leftovers_after ${leftovers_before})
endif()
if(leftovers_after)
  list(APPEND failures "temporary homes left behind: ${leftovers_after}")
endif()

if(failures)
  list(JOIN failures "\n  " report)
  message(FATAL_ERROR "sync_prompt_render under Wine, gh ${FACE}:\n  ${report}")
endif()
