#!/usr/bin/env bash
# The completion script for qor, loaded as bash-completion loads it, completing real command
# lines against the built qor: commands, subcommands, options, a positional's choices and the
# directory of --home.
#   qor_completion_test.bash BASH_COMPLETION QOR_COMPLETION QOR
set -uo pipefail

bash_completion=$1
qor_completion=$2
qor=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/qor-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/homes/one" "$work/homes/two"
touch "$work/homes/a-file"
# The completion runs qor by the name typed, as a shell would find it.
mkdir "$work/bin"
ln -s "$qor" "$work/bin/qor"
export PATH="$work/bin:$PATH"

# shellcheck disable=SC1090
source "$bash_completion" || { echo "cannot load $bash_completion" >&2; exit 1; }
# shellcheck disable=SC1090
source "$qor_completion" || { echo "cannot load $qor_completion" >&2; exit 1; }
complete -p qor >/dev/null || { echo "the script does not register a completion for qor" >&2; exit 1; }

failures=0

# What the completion offers for a command line whose last word (maybe empty) is the cursor's,
# sorted, one a line.
offered() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qor qor "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
}

expect() {  # line, expected words (space separated, any order)
    local got want
    got=$(offered "$1")
    want=$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort -u)
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$1' offers [$(tr '\n' ' ' <<<"$got")], expected [$2]" >&2
        failures=$((failures + 1))
    fi
}

# Every command the top-level help lists, and the subcommands of every group.
commands=$("$qor" --help | awk '/^Subcommands:/ { s = 1; next } s && /^$/ { exit } s && /^  [^ ]/ { print $1 }')
[[ -n $commands ]] || { echo "qor --help lists no commands" >&2; exit 1; }
expect "qor " "$commands"
expect "qor sp" "spool"
expect "qor spool " "list count take purge ack pending delete defer dead revive depth repair"
expect "qor spool l" "list"
expect "qor sync " "status set"
expect "qor --home $work/homes spool " "list count take purge ack pending delete defer dead revive depth repair"
expect "qor spool --home $work/homes l" "list"

# Options: the level's own and the top level's, which hold after a command too.
expect "qor --h" "--help --home"
expect "qor spool list --" "--help --json --home --version"
expect "qor listen render-owl --c" "--count"

# A positional with a fixed set of choices, and one without.
expect "qor sync set " "unset enabled declined remind-later failing"
expect "qor sync set re" "remind-later"
expect "qor spool list " ""
expect "qor send render-owl " ""

# The values of options: --home a directory, the others nothing; the word after a value is
# completed again.
expect "qor --home $work/homes/" "$work/homes/one $work/homes/two"
expect "qor --home=$work/homes/t" "$work/homes/two"
expect "qor send --from " ""
expect "qor --home $work/homes/one sp" "spool"

if ((failures > 0)); then
    echo "$failures completion(s) wrong" >&2
    exit 1
fi
echo "every completion as expected"
