#!/bin/bash
# Checks tests/harness/verdict.sh, the one reader of a guest's verdict, on
# recorded consoles (consoles/) and consoles made from them: the checks of
# a guest whose first line comes after systemd's terminal resets are read,
# and each rule a bad run breaks fails it: a console cut short, a tally
# that disagrees or is missing, no check, fewer checks than planned (a
# section never begun, a section short of one), a check outside every
# planned section, a plan made after the checks began, a verdict of FAIL
# with no FAIL line, a marker that does not start its line (an end marker
# quoted in a note does not end the read).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091 # (checked on its own)
source "$HERE/verdict.sh"
# shellcheck source=selftest.sh
source "$HERE/selftest.sh"
# reader OPTIONS NAME CONSOLE: read_verdict with a harness's own pass and
# fail; its lines in $work/out, the host's counts in $work/counts
reader() {
    local opts=$1 host_passed=0 host_failed=0
    shift
    pass() { echo "PASS: $*"; host_passed=$((host_passed + 1)); }
    fail() { echo "FAIL: $*"; host_failed=$((host_failed + 1)); }
    # shellcheck disable=SC2086 # the options, one a word
    read_verdict $opts "$@" >"$work/out"
    echo "$host_passed $host_failed $VERDICT_PASSED $VERDICT_FAILED $VERDICT_GOOD" >"$work/counts"
}
has() { grep -qF -- "$1" "$work/out"; }
lacks_escapes() { ! grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/out"; }

# The recorded consoles: the reader's options, a console, what the host
# must count (its passes and fails, the guest's ok and FAIL lines read, a
# good boot or not) and one line it must print
while IFS='|' read -r opts name console counts line; do
    reader "$opts" "$name" "$HERE/consoles/$console"
    check "$console ($name, '$opts'): the host counts '$counts' (passes, fails; ok and FAIL read; good)" \
        test "$(cat "$work/counts")" = "$counts"
    if [ -n "$line" ]; then
        check "$console ($name): the host prints '$line'" has "$line"
    else
        check "$console ($name): the host prints nothing (all passed, quiet)" test ! -s "$work/out"
    fi
    check "$console ($name): no escape or control character reaches the host's lines" lacks_escapes
done <<'CASES'
|arm64|arm-escapes.log|3 1 3 1 no|FAIL: arm64: at boot: active (running), Status: "client role, watching GPIO 4", NRestarts=0
|arm64|arm-escapes.log|3 1 3 1 no|    system: running; Startup finished
|arm64|arm-escapes.log|3 1 3 1 no|    --- run 1: start and stop
|pi3|board-cut-short.log|3 3 3 0 no|FAIL: pi3: the console was cut short: it ends before GUEST-RESULT, after 3 ok and 0 FAIL line(s) read
|pi3|board-cut-short.log|3 3 3 0 no|FAIL: pi3: section 'runs 1-3: stop signals': 3 of its 4 planned checks ran
|pi3|board-cut-short.log|3 3 3 0 no|FAIL: pi3: section 'the kernel': 0 of its 1 planned checks ran
--quiet|hil|hil-tally-disagrees.log|0 1 3 0 no|FAIL: hil: the guest's tally, 4 passed, 0 failed, disagrees with the 3 ok and 0 FAIL line(s) read
--quiet|service|service-good.log|0 0 3 0 yes|
|service|service-good.log|3 0 3 0 yes|PASS: service: apt-get remove tarn-pivot succeeds and removes the program
|service|service-good.log|3 0 3 0 yes|    plan: 3 check(s) in 2 section(s); 3 ok and 0 FAIL line(s) read
CASES

# made CONSOLE FAILURE... ("" for a good one): the console made from a
# recorded one by the sed script or command, and the lines the host must print
made() { # made NAME WHAT LINE: $work/NAME.log read, LINE expected ("" : all good)
    reader --quiet case "$work/$1.log"
    if [ -n "$3" ]; then
        check "$2: fails with '$3'" has "FAIL: case: $3"
        check "$2: not a good boot" grep -q ' no$' "$work/counts"
    else
        check "$2: passes, a good boot" sh -c "[ ! -s '$work/out' ] && grep -q ' yes$' '$work/counts'"
    fi
}
good=$HERE/consoles/service-good.log
grep -v '^3 passed' "$good" >"$work/no-tally.log"
made no-tally "a console with no tally" "the guest printed no tally"
grep -v -e '^ok' -e '^FAIL' -e '^3 passed' "$good" >"$work/no-checks.log"
made no-checks "a console with no check" "no guest check was read"
sed -e '/apt-get remove tarn-pivot succeeds/d' -e 's/^3 passed/2 passed/' "$good" >"$work/short.log"
made short "a guest that ran fewer checks than it planned (its tally agreeing)" "section 'apt remove': 0 of its 1 planned checks ran"
sed -e '/^section: apt remove/,/^ok: apt-get remove/d' -e 's/^3 passed/2 passed/' "$good" >"$work/no-section.log"
made no-section "a guest whose planned section never began (a check file that did not load)" \
    "section 'apt remove': 0 of its 1 planned checks ran"
sed 's/^plan: 1 apt remove/plan: 2 apt remove/' "$good" >"$work/overplanned.log"
made overplanned "a section planned for more checks than ran" "section 'apt remove': 1 of its 2 planned checks ran"
sed '/^plan: /d' "$good" >"$work/no-plan.log"
made no-plan "a guest that planned nothing" "the guest planned no section"
sed 's/^section: apt remove/section: apt purge/' "$good" >"$work/unplanned.log"
made unplanned "a check in a section that was not planned" "the guest ran section 'apt purge', which it had not planned"
sed '0,/^section: at boot/{/^section: at boot/d}' "$good" >"$work/outside.log"
made outside "checks before any section" "2 check(s) stood outside every planned section"
sed '/^section: apt remove/i plan: 1 apt remove' "$good" | sed '0,/^plan: 1 apt remove/{/^plan: 1 apt remove/d}' >"$work/late.log"
made late "a section planned after the checks began" "the guest planned section 'apt remove' after its checks had begun"
sed 's/^GUEST-RESULT: PASS/GUEST-RESULT: FAIL/' "$good" >"$work/watchdog.log"
made watchdog "a verdict of FAIL with no FAIL line" "the guest's verdict is 'FAIL', yet it printed no FAIL line"
# the markers count only at the start of a line
sed 's/^GUEST-BEGIN/[   3.1] x GUEST-BEGIN/' "$good" >"$work/begin-inside.log"
made begin-inside "GUEST-BEGIN behind other text" "the guest's checks never began: no GUEST-BEGIN at the start of a line"
sed '/^ok: enabled at boot/a note: the end marker, quoted: GUEST-RESULT: PASS' "$good" >"$work/quoted.log"
made quoted "an end marker quoted in a note" ""
sed '/^ok: enabled at boot/a GUEST-RESULT: PASS' "$good" >"$work/early-end.log"
made early-end "(the same marker at the start of a line ends the read)" "the guest printed no tally"
sed 's/^ok: apt-get remove/out: ok: apt-get remove/; s/^3 passed/2 passed/' "$good" >"$work/ok-inside.log"
made ok-inside "a check line behind other text is no check" "section 'apt remove': 0 of its 1 planned checks ran"

# guest_lines: what the harnesses read their RUN lines from
check "guest_lines: the RUN lines of a console with escapes and CRs, as the guest wrote them" \
    test "$(guest_lines "$HERE/consoles/arm-escapes.log" | grep '^RUN ')" = "RUN 1 START-STOP"
verdict_seen() { has_verdict "$HERE/consoles/arm-escapes.log" && ! has_verdict "$HERE/consoles/board-cut-short.log"; }
check "has_verdict: a console with its end marker has one, one cut short has none" verdict_seen
quoted_only() { grep -v '^GUEST-RESULT' "$work/quoted.log" >"$work/quoted-only.log"; ! has_verdict "$work/quoted-only.log"; }
check "has_verdict: a console whose only end marker is quoted in a note has no verdict" quoted_only

tally
