# The unset scenario alone (selected by name) with a fake gh that answers at once: the run
# passes, and what the fixtures wrote is what an agent's perch and settings look like, byte for
# byte. The fake gh, started by the library's probe while the scenario's home exists, copies
# the fixture files out and records its parent's pid: the scenario process's own.
. "$(dirname "$0")/face_lib.sh"
seen=$scratch/seen
mkdir "$seen" || fail "cannot prepare $seen"
add_fake_gh "if [ -f \"\${QOR_HOME-}/owlery/render-owl/info.json\" ]; then
    /bin/cp \"\$QOR_HOME/owlery/render-owl/info.json\" \"\$QOR_HOME/owlery/render-owl/ready\" \\
        \"\$QOR_HOME/settings.json\" '$seen/'
    printf '%s' \"\$PPID\" >'$seen/pid'
fi
exit 0"

run_scenarios_again_on_skip env -u QOR_HOME PATH="$scratch/bin" TMPDIR="$scratch/tmp" "$exe" \
    --gtest_filter=SyncPromptRender.unset_fixture_delivers_one_envelope_to_perch_spool
expect_status_zero
expect_in_stdout '[  PASSED  ] 1 test.'
expect_no_leftovers

[ -s "$seen/pid" ] || fail "the library's probe did not run inside the scenario"
pid=$(cat "$seen/pid")
printf '{"owl_id":"render-owl","started":"2026-05-27 00:00:00 PDT","pid":%s,"parent_pid":%s,"mode":"live","session_id":"test-session-live","state":"live","project_history":[]}' \
    "$pid" "$pid" >"$scratch/info.expected"
cmp "$seen/info.json" "$scratch/info.expected" || fail "info.json: $(cat "$seen/info.json")"
[ -f "$seen/ready" ] && [ ! -s "$seen/ready" ] || fail "ready must be an empty file"

printf '%s' '{
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
}' >"$scratch/settings.expected"
cmp "$seen/settings.json" "$scratch/settings.expected" || fail "settings.json: $(cat "$seen/settings.json")"
