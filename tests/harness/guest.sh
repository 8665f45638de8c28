# shellcheck shell=sh disable=SC3043 # ("local": both shells that run it have it)
# The guest side of every emulated board and guest (tests/hil/init,
# tests/boards/init, tests/service/guest/checks, arm-guest/checks,
# pi5-guest/checks): how a guest says what it checked, in the one dialect
# the host reads (tests/harness/verdict.sh). POSIX sh as busybox's and
# bash both run it (and "local", which both have): no arrays, counts kept in files (a check in a
# pipeline's subshell counts too).
#
# What the console carries, each at the start of its own line:
#   GUEST-BEGIN LABEL        before anything else
#   plan: N SECTION          each section the guest will run and its number
#                            of checks, all before the section begins
#   section: SECTION         the checks from here on are that section's
#   ok: NAME | FAIL: NAME    one check
#   note: TEXT               anything else worth reading
#   N passed, N failed       the guest's tally
#   GUEST-RESULT: PASS|FAIL  the end
# Other lines (a harness's RUN markers, a program's output) pass through.
#
# A check file sourced by a guest (include) registers the plans of its own
# sections through a function of its own, which the guest calls before its
# first check: a file that is missing or does not load to its end is a
# failed check, and a section it would have run is then planned and never
# seen, which the host fails too.

GUEST_DIR=${GUEST_DIR:-/tmp/tarn-guest}

# guest_begin LABEL: the start marker; the counts begin at zero
guest_begin() {
    rm -rf "$GUEST_DIR" && mkdir -p "$GUEST_DIR"
    : >"$GUEST_DIR/results"
    : >"$GUEST_DIR/plan"
    GUEST_SECTION=
    echo "GUEST-BEGIN $1"
}

# plan SECTION N [SECTION N]...: the sections to come, each with the number
# of checks it runs
plan() {
    while [ $# -ge 2 ]; do
        printf '%s\t%s\n' "$2" "$1" >>"$GUEST_DIR/plan"
        echo "plan: $2 $1"
        shift 2
    done
}

# section NAME: the checks from here on count for NAME
section() {
    GUEST_SECTION=$1
    echo "section: $1"
    note "uptime $(cut -d' ' -f1 /proc/uptime) s"
}

# check NAME COMMAND...: one check; returns COMMAND's status
# (Its own variables have names no caller uses: a check's command, run
# with eval, sees the caller's.)
check() {
    local _check_name="$1" _check_status=0
    shift
    "$@" || _check_status=$?
    if [ $_check_status = 0 ]; then
        printf '%s\tok\n' "$GUEST_SECTION" >>"$GUEST_DIR/results"
        echo "ok: $_check_name"
    else
        printf '%s\tFAIL\n' "$GUEST_SECTION" >>"$GUEST_DIR/results"
        echo "FAIL: $_check_name"
    fi
    return $_check_status
}

note() { echo "note: $*"; }
# notes [PREFIX]: each line of standard input as a note
notes() { sed "s/^/note: ${1:-}/"; }

# include FILE: sources a check file; a file that is missing, or under
# bash stops loading before its end (bash goes on after a syntax error in
# a sourced file, busybox's sh does not), is a failed check. Under bash the
# file ends by calling loaded with its own name. Returns 1 on a failure.
include() {
    GUEST_LOADED=
    if [ -r "$1" ]; then
        # shellcheck disable=SC1090 # (the file is the caller's)
        . "$1"
        [ -n "${BASH_VERSION:-}" ] || GUEST_LOADED=${1##*/}
    fi
    [ "$GUEST_LOADED" = "${1##*/}" ] && return 0
    printf '%s\tFAIL\n' "$GUEST_SECTION" >>"$GUEST_DIR/results"
    echo "FAIL: the check file $1 is missing or did not load to its end"
    return 1
}
loaded() { GUEST_LOADED=$1; }

# guest_tally: "PASSED FAILED PLANNED" so far
guest_tally() {
    awk -F'\t' 'FILENAME == ARGV[1] { planned += $1; next } $2 == "ok" { passed++ } $2 == "FAIL" { failed++ }
        END { print passed + 0, failed + 0, planned + 0 }' "$GUEST_DIR/plan" "$GUEST_DIR/results"
}

# guest_end: the tally and the end marker (the watchdog ended): PASS when no
# check failed and as many ran as were planned, section by section (the
# host judges the same again from the console)
guest_end() {
    local _short
    # shellcheck disable=SC2046 # three numbers
    set -- $(guest_tally)
    _short=$(awk -F'\t' 'FILENAME == ARGV[1] { want[$2] = $1; next } { got[$1]++ }
        END { for (s in want) if (got[s] + 0 != want[s]) printf "%s: %d of %d; ", s, got[s], want[s]
              for (s in got) if (!(s in want)) printf "%s: %d unplanned; ", s, got[s] }' \
        "$GUEST_DIR/plan" "$GUEST_DIR/results")
    [ -z "$_short" ] || note "not as planned: $_short"
    [ -z "${GUEST_WATCHDOG:-}" ] || kill "$GUEST_WATCHDOG" 2>/dev/null
    echo "$1 passed, $2 failed"
    if [ "$2" = 0 ] && [ "$1" -gt 0 ] && [ -z "$_short" ]; then
        echo "GUEST-RESULT: PASS"
    else
        echo "GUEST-RESULT: FAIL"
    fi
}

# watchdog SECONDS [COMMAND...]: a check that hangs still ends the run with
# a verdict: after SECONDS of the guest's time, a failure and the end
# marker, then COMMAND (a power-off, where the guest can do one)
watchdog() {
    local _limit=$1
    shift
    (
        sleep "$_limit"
        echo "FAIL: the checks still ran after $_limit s (the guest's watchdog)"
        echo "GUEST-RESULT: FAIL"
        [ $# = 0 ] || "$@"
    ) &
    GUEST_WATCHDOG=$!
}
