# The sync_prompt_render executable: the three end-to-end scenarios of the sync offer, and the
# CTest faces that run it the way a person or CI would (each scenario alone, the whole run
# without gh, with a gh slower than the library's grace period, with a fatal error in the
# middle of a scenario, and one look at the fixture files).
add_executable(sync_prompt_render ${CMAKE_CURRENT_SOURCE_DIR}/sync_prompt_render.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/support/tsan_suppressions.cpp)
target_link_libraries(sync_prompt_render PRIVATE qor_internals qor_sqlite GTest::gtest qor_json)

if(WIN32)
  set_target_properties(sync_prompt_render PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QOR_TEST_BIN_DIR})
  qor_windows_manifest(sync_prompt_render)
  if(NOT CMAKE_CROSSCOMPILING)
    # Natively on Windows: the scenarios with whatever gh the machine has.
    qor_discover_gtests(sync_prompt_render 60 sync_prompt_render)
    return()
  endif()
  # Under Wine, three whole runs of the executable with a gh.exe stand-in on PATH: one that
  # answers at once (every scenario passes, none skipped), none at all (the skip line and a
  # pass), and one slower than the probe's grace period (the unset scenario fails at its
  # outcome assertion, the two others pass).
  foreach(face ok missing slow)
    set(name sync_prompt_render.wine.gh_${face})
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DWINE=${QOR_WINE} -DWINESERVER=${QOR_WINESERVER}
              -DEXECUTABLE=$<TARGET_FILE:sync_prompt_render> -DFACE=${face}
              -DFAKE_GH_DIR=${QOR_TEST_BIN_DIR} -DWORK_DIR=${CMAKE_BINARY_DIR}/faces/${face}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/sync_prompt_render_face.cmake)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine TIMEOUT 300
                         LABELS sync_prompt_render ENVIRONMENT "${QOR_WINE_ENVIRONMENT}")
  endforeach()
  add_dependencies(sync_prompt_render fake_gh_ok fake_gh_slow)
  return()
endif()

# One CTest test per scenario, run by name through GoogleTest's filter.
qor_discover_gtests(sync_prompt_render 60 sync_prompt_render)

set(QOR_FACES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/faces)

# No gh on PATH, or a gh that fails: the run passes and the unset scenario says it skipped.
add_test(NAME sync_prompt_render.face.without_gh
         COMMAND /bin/sh ${QOR_FACES_DIR}/without_gh.sh $<TARGET_FILE:sync_prompt_render> missing)
add_test(NAME sync_prompt_render.face.failing_gh
         COMMAND /bin/sh ${QOR_FACES_DIR}/without_gh.sh $<TARGET_FILE:sync_prompt_render> failing)

# A gh that answers only after the grace period: the gate lets the unset scenario run, the
# library's probe says no, and the run fails at the outcome assertion.
add_test(NAME sync_prompt_render.face.slow_gh
         COMMAND /bin/sh ${QOR_FACES_DIR}/slow_gh.sh $<TARGET_FILE:sync_prompt_render>)

# A fatal error raised by the library in the middle of the unset scenario fails only that
# scenario; its clean-up still restores QOR_HOME and removes the temporary home.
add_test(NAME sync_prompt_render.face.fatal_error_mid_scenario
         COMMAND /bin/sh ${QOR_FACES_DIR}/fatal_error_mid_scenario.sh $<TARGET_FILE:sync_prompt_render>)

# The unset scenario alone, with a gh that answers at once: it passes, and the fixtures wrote
# the perch's ready and info.json and the settings file byte for byte as agents expect.
add_test(NAME sync_prompt_render.face.perch_fixture
         COMMAND /bin/sh ${QOR_FACES_DIR}/perch_fixture.sh $<TARGET_FILE:sync_prompt_render>)

# The whole run as `make run` does it, with the machine's gh: everything passes, nothing is
# skipped and no temporary home is left behind.
add_test(NAME sync_prompt_render.face.whole_run
         COMMAND /bin/sh ${QOR_FACES_DIR}/whole_run.sh $<TARGET_FILE:sync_prompt_render>)

set_tests_properties(sync_prompt_render.face.without_gh sync_prompt_render.face.failing_gh
                     sync_prompt_render.face.slow_gh sync_prompt_render.face.fatal_error_mid_scenario
                     sync_prompt_render.face.perch_fixture sync_prompt_render.face.whole_run
                     PROPERTIES TIMEOUT 60 LABELS sync_prompt_render)
# Two whole runs of the scenarios, with eight gh probes of a fixed 500 ms: over 5 s.
set_property(TEST sync_prompt_render.face.fatal_error_mid_scenario APPEND PROPERTY LABELS slow)
