# A fatal error raised by the library in the middle of the unset scenario: a fake gh, run by
# the library's probe inside that scenario, turns the scenario's home into a regular file, so
# delivery cannot create the owlery directory. Only that scenario fails; its clean-up restores
# QOR_HOME exactly (removed again when it was unset, the same raw bytes when it was set) and
# removes its home; the next round of scenarios starts as the first did.
#
# The fake gh logs the QOR_HOME it sees on every start. Per round the starts are: the probes
# of the declined and enabled scenarios, the unset scenario's gate (outside any scenario, so
# it sees the outer value) and that scenario's probe. Two rounds run.
. "$(dirname "$0")/face_lib.sh"
# Byte-wise comparisons throughout: the outer value of the second run is not valid UTF-8.
export LC_ALL=C
log=$scratch/gh.log
add_fake_gh "printf '%s\\n' \"\${QOR_HOME-<unset>}\" >>'$log'
if [ -f \"\${QOR_HOME-}/owlery/render-owl/info.json\" ]; then
    /bin/rm -rf \"\$QOR_HOME\" && printf x >\"\$QOR_HOME\"
fi
exit 0"

# check_round OUTER: the run failed in the unset scenario only, twice, and every gate saw OUTER.
check_round() {
    expect_status_failure
    expect_in_stdout 'Failed to create owlery directory'
    expect_in_stdout '[  FAILED  ] SyncPromptRender.unset_fixture_delivers_one_envelope_to_perch_spool'
    [ "$(grep -Fc -- '[  PASSED  ] 2 tests.' "$out")" -eq 2 ] || fail "the other scenarios did not pass in both rounds"
    [ "$(wc -l <"$log")" -eq 8 ] || fail "expected 8 gh starts, log: $(cat "$log")"
    for gate_line in 3 7; do
        [ "$(sed -n "${gate_line}p" "$log")" = "$1" ] || fail "QOR_HOME not restored, log: $(cat "$log")"
    done
    grep -vn -- "^$scratch/tmp/" "$log" | grep -vq -e '^3:' -e '^7:' &&
        fail "a probe ran outside a temporary home, log: $(cat "$log")"
    expect_no_leftovers
    : >"$log"
}

reset_try() { : >"$log"; }
run_scenarios_again_on_skip env -u QOR_HOME PATH="$scratch/bin" TMPDIR="$scratch/tmp" "$exe" --gtest_repeat=2
check_round '<unset>'

# A value that is not valid UTF-8 must come back byte for byte.
outer=$(printf 'outer-\377-home')
run_scenarios_again_on_skip env QOR_HOME="$outer" PATH="$scratch/bin" TMPDIR="$scratch/tmp" "$exe" --gtest_repeat=2
check_round "$outer"
