# Shared by the sync_prompt_render faces: a scratch directory removed on exit, a private
# TMPDIR for the executable (so a face can tell whether every temporary home was removed),
# and a runner that keeps the executable's streams apart and shows them.
#
# After `. face_lib.sh EXECUTABLE`: $exe, $scratch (removed on exit), $scratch/bin (for fake
# programs), $scratch/tmp (meant as the executable's TMPDIR).

set -u

fail() {
    echo "FACE FAILED: $*" >&2
    exit 1
}

exe=${1:?usage: face.sh PATH-TO-sync_prompt_render}
scratch=$(mktemp -d) || fail "cannot create a scratch directory"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/tmp" || fail "cannot prepare $scratch"
out=$scratch/stdout
err=$scratch/stderr

# add_fake_gh BODY: an executable "gh" in $scratch/bin running BODY under /bin/sh. BODY
# calls tools by absolute path, since the executable's PATH then holds only $scratch/bin.
add_fake_gh() {
    printf '#!/bin/sh\n%s\n' "$1" >"$scratch/bin/gh" && chmod 700 "$scratch/bin/gh" ||
        fail "cannot write the fake gh"
}

# run_scenarios COMMAND...: runs the command (usually `env ... "$exe"`), sets $status, keeps
# standard output in $out and standard error in $err, and shows both.
run_scenarios() {
    "$@" >"$out" 2>"$err"
    status=$?
    cat "$out"
    cat "$err" >&2
}

# run_scenarios_again_on_skip COMMAND...: run_scenarios, run again (at most three runs in all)
# while a scenario skipped. The gate skips when gh has not answered within the library's grace
# period, which a loaded machine can miss even for a gh that answers at once; a gh that never
# answers still skips every run. A face that keeps a log across the run defines reset_try to
# clear it before each run.
reset_try() { :; }
run_scenarios_again_on_skip() {
    for try in 1 2 3; do
        reset_try
        run_scenarios "$@"
        grep -Fq -- 'skip:' "$err" || return 0
        [ "$try" -lt 3 ] && echo "face: a scenario skipped; running again (run $try of 3)" >&2
    done
    return 0
}

expect_status_zero() { [ "$status" -eq 0 ] || fail "exit status $status, expected 0"; }
expect_status_failure() { [ "$status" -ne 0 ] || fail "exit status 0, expected a failed run"; }
expect_in_stdout() { grep -Fq -- "$1" "$out" || fail "standard output lacks: $1"; }
expect_line_in_stderr() { grep -Fxq -- "$1" "$err" || fail "standard error lacks the line: $1"; }

expect_no_leftovers() {
    leftovers=$(ls -A "$scratch/tmp")
    [ -z "$leftovers" ] || fail "temporary homes left behind: $leftovers"
}

SKIP_LINE='skip: gh not installed on test runner (Unset render path requires gh present)'
