# Runs one Windows test executable under Wine, then ends the Wine session, and passes on the
# executable's output and exit status.
#   cmake -DWINE=... -DWINESERVER=... -DEXECUTABLE=... -DLOG=... [-DARGS=a;b] -P run_under_wine.cmake
# The caller's environment carries WINEPREFIX and WINEDEBUG.
#
# The output goes to a file rather than to the caller's pipe: the processes Wine starts for
# its session (services.exe, a conhost.exe that Wine sometimes leaves behind after a child
# has been terminated, ...) inherit the first program's standard streams and would keep the
# pipe open, so CTest would wait for them until its time limit.
foreach(variable WINE WINESERVER EXECUTABLE LOG)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_under_wine.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(COMMAND ${WINE} ${EXECUTABLE} ${ARGS}
                OUTPUT_FILE ${LOG} ERROR_FILE ${LOG}
                RESULT_VARIABLE result
                TIMEOUT 1140)
# Whatever the program left running ends with the session.
execute_process(COMMAND ${WINESERVER} -k OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
execute_process(COMMAND ${WINESERVER} -w TIMEOUT 30)
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${LOG})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} under Wine ended with: ${result}")
endif()
