# The whole run where gh cannot answer: MODE "missing" (no gh on PATH) or "failing" (a gh that
# exits 1). The run passes, the unset scenario writes its skip line to standard error, and
# no temporary home is left behind.
. "$(dirname "$0")/face_lib.sh"
mode=${2:?usage: without_gh.sh EXECUTABLE missing|failing}
case $mode in
    missing) ;;
    failing) add_fake_gh 'exit 1' ;;
    *) fail "unknown mode $mode" ;;
esac

run_scenarios env PATH="$scratch/bin" TMPDIR="$scratch/tmp" "$exe"
expect_status_zero
expect_line_in_stderr "$SKIP_LINE"
expect_in_stdout '[  PASSED  ] 3 tests.'
expect_no_leftovers
