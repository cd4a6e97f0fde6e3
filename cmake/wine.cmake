# Running the cross-built Windows test executables under Wine, in a prefix of this build
# tree's own that each test run makes afresh and that the last step shuts down again
# (wineserver and any process left in it).
#
# qor_add_wine_test(NAME TARGET [ARGS...]) adds the CTest test NAME that runs TARGET with ARGS
# through run_under_wine.cmake, which says why. The Wine tests run one at a time: each ends
# the Wine session when it is done, which would end the others' programs too.
find_program(QOR_WINE NAMES wine wine64 REQUIRED)
find_program(QOR_WINEBOOT wineboot REQUIRED)
find_program(QOR_WINESERVER wineserver HINTS /usr/lib/wine REQUIRED)
set(QOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(QOR_WINE_ENVIRONMENT
  WINEPREFIX=${QOR_WINEPREFIX}
  WINEDEBUG=-all
  # No Mono or Gecko installer prompts on a machine without a display.
  WINEDLLOVERRIDES=mscoree,mshtml=)

add_test(NAME wine_prefix_setup
  COMMAND ${CMAKE_COMMAND} -DPREFIX=${QOR_WINEPREFIX} -DWINEBOOT=${QOR_WINEBOOT}
          -DWINESERVER=${QOR_WINESERVER} -P ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.cmake)
add_test(NAME wine_prefix_shutdown
  COMMAND ${CMAKE_COMMAND} -DACTION=shutdown -DWINESERVER=${QOR_WINESERVER}
          -P ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.cmake)
set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300 RESOURCE_LOCK wine
                     ENVIRONMENT "${QOR_WINE_ENVIRONMENT}")
set_tests_properties(wine_prefix_shutdown PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60 RESOURCE_LOCK wine
                     ENVIRONMENT "${QOR_WINE_ENVIRONMENT}")

# A whole test executable is one test under Wine, and its proofs add up: a generous limit.
function(qor_add_wine_test name target)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DWINE=${QOR_WINE} -DWINESERVER=${QOR_WINESERVER}
            -DEXECUTABLE=$<TARGET_FILE:${target}> "-DARGS=--gtest_color=no;${ARGN}"
            -DLOG=${CMAKE_BINARY_DIR}/${name}.log -P ${PROJECT_SOURCE_DIR}/cmake/run_under_wine.cmake)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine TIMEOUT 1200
                       ENVIRONMENT "${QOR_WINE_ENVIRONMENT}")
endfunction()
