#!/bin/bash
# Checks tests/harness/verdict.sh, the one reader of a guest's verdict, on
# recorded consoles (consoles/), with the markers and options each harness
# gives it: the checks of a guest whose first line comes after systemd's
# terminal resets are read, and a console cut short, a tally that
# disagrees with the lines read, a tally or checks missing all fail.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091 # (checked on its own)
source "$HERE/verdict.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "PASS: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
# reader OPTIONS NAME BEGIN END CONSOLE: read_verdict with a harness's own
# pass and fail; its lines in $work/out, the host's counts in $work/counts
reader() {
    local opts=$1 host_passed=0 host_failed=0
    shift
    pass() { echo "PASS: $*"; host_passed=$((host_passed + 1)); }
    fail() { echo "FAIL: $*"; host_failed=$((host_failed + 1)); }
    # shellcheck disable=SC2086 # the options, one a word
    read_verdict $opts "$@" >"$work/out"
    echo "$host_passed $host_failed $VERDICT_PASSED $VERDICT_FAILED" >"$work/counts"
}
has() { grep -qF -- "$1" "$work/out"; }
lacks_escapes() { ! grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/out"; }

# the harness's options and markers, a console, what the host must count
# (its passes and fails, the guest's ok and FAIL lines read) and one line
# it must print
while IFS='|' read -r opts name begin end console counts line; do
    reader "$opts" "$name" "$begin" "$end" "$HERE/consoles/$console"
    check "$console ($name, '$opts'): the host counts '$counts' (passes, fails; ok and FAIL read)" \
        test "$(cat "$work/counts")" = "$counts"
    if [ -n "$line" ]; then
        check "$console ($name): the host prints '$line'" has "$line"
    else
        check "$console ($name): the host prints nothing (all passed, the guest's lines shown as they came)" test ! -s "$work/out"
    fi
    check "$console ($name): no escape or control character reaches the host's lines" lacks_escapes
done <<'CASES'
|arm64|ARM-SERVICE-BEGIN|ARM-SERVICE-RESULT|arm-escapes.log|3 1 3 1|FAIL: arm64: at boot: active (running), Status: "client role, watching GPIO 4", NRestarts=0
|arm64|ARM-SERVICE-BEGIN|ARM-SERVICE-RESULT|arm-escapes.log|3 1 3 1|    note: system: running; Startup finished
--tally|pi3|BOARD-BEGIN|BOARD-RESULT|board-cut-short.log|3 1 3 0|FAIL: pi3: the console was cut short: it ends before BOARD-RESULT, after 3 ok and 0 FAIL line(s) read
--tally --quiet|hil|HIL-BOOT:|HIL-RESULT:|hil-tally-disagrees.log|0 1 3 0|FAIL: hil: the guest's tally, 4 passed, 0 failed, disagrees with the 3 ok and 0 FAIL line(s) read
--tally --quiet|service|SERVICE-BEGIN|SERVICE-RESULT:|service-good.log|0 0 3 0|
--tally|service|SERVICE-BEGIN|SERVICE-RESULT:|service-good.log|3 0 3 0|PASS: service: apt-get remove tarn-pivot succeeds and removes the program
|arm64|HIL-BOOT:|ARM-SERVICE-RESULT|arm-escapes.log|0 1 0 0|FAIL: arm64: the guest's checks never began: no HIL-BOOT: on its console
CASES

# consoles made from the recorded ones: no tally where the guest prints
# one, no check between the markers, and a verdict of FAIL with no FAIL
# line (the guest's watchdog)
grep -v '^3 passed' "$HERE/consoles/service-good.log" >"$work/no-tally.log"
reader "--tally --quiet" service SERVICE-BEGIN SERVICE-RESULT: "$work/no-tally.log"
check "a console with no tally fails where the guest prints one" has "FAIL: service: the guest printed no tally"
grep -v -e '^ok' -e '^FAIL' "$HERE/consoles/arm-escapes.log" >"$work/no-checks.log"
reader "" arm64 ARM-SERVICE-BEGIN ARM-SERVICE-RESULT "$work/no-checks.log"
check "a console with no check between the markers fails" has "FAIL: arm64: no guest check was read"
sed 's/^HIL-RESULT: PASS/HIL-RESULT: FAIL (guest watchdog: still running after 600 s)/' \
    "$HERE/consoles/hil-tally-disagrees.log" | grep -v '^4 passed' >"$work/watchdog.log"
reader "--tally --quiet" hil HIL-BOOT: HIL-RESULT: "$work/watchdog.log"
check "a verdict of FAIL with no FAIL line fails" has "FAIL: hil: the guest's verdict is 'HIL-RESULT: FAIL (guest watchdog"

# guest_lines: what the harnesses read their RUN lines from
check "guest_lines: the RUN lines of a console with escapes and CRs, as the guest wrote them" \
    test "$(guest_lines ARM-SERVICE-BEGIN ARM-SERVICE-RESULT "$HERE/consoles/arm-escapes.log" | grep '^RUN ')" = "RUN 1 START-STOP"

echo "$passed passed, $failed failed"
[ $failed = 0 ]
