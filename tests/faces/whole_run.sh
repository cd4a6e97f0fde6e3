# The whole run as `make run` does it, on the machine's own PATH and gh: every scenario
# passes, none is skipped, and no temporary home is left behind.
. "$(dirname "$0")/face_lib.sh"

run_scenarios_again_on_skip env TMPDIR="$scratch/tmp" "$exe"
expect_status_zero
expect_in_stdout '[  PASSED  ] 3 tests.'
grep -Fq -- 'skip:' "$err" && fail "a scenario was skipped; is gh installed?"
expect_no_leftovers
