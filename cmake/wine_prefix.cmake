# The Wine prefix of the Windows tests.
#   cmake -DPREFIX=... -DWINEBOOT=... -DWINESERVER=... -P wine_prefix.cmake
# makes it afresh: removes PREFIX, lets wineboot set it up, then waits until that Wine
# session has ended, so the tests start on a settled prefix.
#   cmake -DACTION=shutdown -DWINESERVER=... -P wine_prefix.cmake
# ends whatever still runs in it. The caller's environment carries WINEPREFIX=PREFIX and
# WINEDEBUG.
if(ACTION STREQUAL "shutdown")
  # Ends the wineserver of the prefix and every process still running in it. Its exit status
  # 1 means that no server was running, which is just as good.
  execute_process(COMMAND ${WINESERVER} -k RESULT_VARIABLE kill_result TIMEOUT 30)
  if(NOT kill_result EQUAL 0 AND NOT kill_result EQUAL 1)
    message(FATAL_ERROR "wineserver -k failed (${kill_result})")
  endif()
  return()
endif()

foreach(variable PREFIX WINEBOOT WINESERVER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "wine_prefix.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT "$ENV{WINEPREFIX}" STREQUAL "${PREFIX}")
  message(FATAL_ERROR "WINEPREFIX is '$ENV{WINEPREFIX}', expected '${PREFIX}'")
endif()

# A wineserver of an earlier run may still hold the old prefix.
execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
file(REMOVE_RECURSE ${PREFIX})

string(TIMESTAMP started "%s")
execute_process(COMMAND ${WINEBOOT} --init
                RESULT_VARIABLE boot_result OUTPUT_VARIABLE boot_output ERROR_VARIABLE boot_output
                TIMEOUT 240)
if(NOT boot_result EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed (${boot_result}):\n${boot_output}")
endif()
execute_process(COMMAND ${WINESERVER} -w RESULT_VARIABLE wait_result TIMEOUT 120)
if(NOT wait_result EQUAL 0)
  message(FATAL_ERROR "the Wine session after wineboot did not end (${wait_result})")
endif()
string(TIMESTAMP finished "%s")
math(EXPR seconds "${finished} - ${started}")
message(STATUS "Wine prefix ${PREFIX} ready after ${seconds} s")
