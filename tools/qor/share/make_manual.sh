#!/usr/bin/env bash
# Writes qor's manual page from its help texts: help2man makes the page from qor --help and
# qor --version, and the section COMMANDS holds the help of every command and subcommand, read
# from qor COMMAND --help at build time, so that the page says what this build's qor says.
#   make_manual.sh HELP2MAN QOR OUTPUT
set -euo pipefail

help2man=$1
qor=$2
output=$3
include=$output.h2m

# The names a level lists under "Subcommands:", one a line.
subcommands() {
    "$qor" "$@" --help | awk '/^Subcommands:/ { listing = 1; next } listing && /^$/ { exit }
                              listing && /^  [^ ]/ { print $1 }'
}

# Help text as roff that shows it as it stands: the indented lists (options, subcommands)
# unfilled, every other line filled and on a line of its own. A backslash is roff's escape,
# a plain "-" may be set as a hyphen, which an option must not be, and a line that starts
# with a dot or an apostrophe would be a request.
as_roff() {
    awk '{ gsub(/\\/, "\\e"); gsub(/-/, "\\-") }
         /^ / { if (!unfilled) print ".nf"; unfilled = 1; print "\\&" $0; next }
         unfilled { print ".fi"; unfilled = 0 }
         /^$/ { print ".PP"; next }
         { print "\\&" $0; print ".br" }
         END { if (unfilled) print ".fi" }'
}

# The lines every help ends with, said once in the page's description.
footer=$'\n\n'$("$qor" --help | tail -n 2)

# One subsection per command, then the commands below it.
describe() {
    local name text
    for name in $(subcommands "$@"); do
        printf '.SS "qor%s"\n' "$(printf ' %s' "$@" "$name")"
        text=$("$qor" "$@" "$name" --help)
        printf '%s\n' "${text%"$footer"}" | as_roff
        describe "$@" "$name"
    done
}

{
    printf '[COMMANDS]\n'
    describe
} >"$include"

"$help2man" --no-info --section=1 --name="see and steer the mailbox of the agents on this machine" \
    --include="$include" --output="$output" "$qor"
