# The whole run with a gh that answers only after 1.5 s: the scenario's own gate waits for it,
# the library's probe gives up after its grace period, so the unset scenario must fail at its
# outcome assertion while the two others pass. Its clean-up still removes its home.
. "$(dirname "$0")/face_lib.sh"
add_fake_gh 'exec /bin/sleep 1.5'

run_scenarios env PATH="$scratch/bin" TMPDIR="$scratch/tmp" "$exe"
expect_status_failure
expect_in_stdout 'Unset + gh present must Deliver'
expect_in_stdout '[  FAILED  ] SyncPromptRender.unset_fixture_delivers_one_envelope_to_perch_spool'
expect_in_stdout '[  PASSED  ] 2 tests.'
grep -Fxq -- "$SKIP_LINE" "$err" && fail "the slow gh was taken for a missing one"
expect_no_leftovers
