#!/bin/bash
# Checks tests/harness/guest.sh, the guest side every emulated board and
# guest shares, under each shell that runs it (bash, busybox's sh): the
# lines it prints are what the host's reader (verdict.sh) holds it to, a
# guest that runs fewer checks than it planned says FAIL, a check file
# that is missing or does not load is a failed check, a check in a
# pipeline's subshell counts, a check's command sees the caller's
# variables, and the watchdog gives a verdict.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091 # (checked on its own)
source "$HERE/verdict.sh"
# shellcheck source=selftest.sh
source "$HERE/selftest.sh"
# guest SHELL SNIPPET: SNIPPET after sourcing guest.sh, in SHELL; its output
# in $work/out
guest() {
    # shellcheck disable=SC2086 # "busybox sh" is two words
    GUEST_DIR=$work/state $1 -c ". '$HERE/guest.sh'; $2" >"$work/out" 2>&1 || true
}
# host: read_verdict on that output; the host's counts in $work/host
host() {
    local p=0 f=0
    pass() { p=$((p + 1)); }
    fail() { f=$((f + 1)); echo "$*" >>"$work/host-fails"; }
    : >"$work/host-fails"
    read_verdict --quiet guest "$work/out" >/dev/null
    echo "$p $f $VERDICT_GOOD" >"$work/host"
}
said() { grep -qxF -- "$1" "$work/out"; }
shells=(bash)
if command -v busybox >/dev/null; then shells+=("busybox sh"); fi

for sh in "${shells[@]}"; do
    run() { guest "$sh" "$1"; }
    # a guest that runs what it planned
    run 'guest_begin demo; plan one 2 two 1; section one; check "a" true; check "b" true
        section two; echo x | { check "in a pipeline" true; }; guest_end'
    check "$sh: a guest's lines: its start, plan, sections, checks, tally and verdict" \
        test "$(grep -v '^note: uptime' "$work/out" | paste -sd'|')" = \
        "GUEST-BEGIN demo|plan: 2 one|plan: 1 two|section: one|ok: a|ok: b|section: two|ok: in a pipeline|3 passed, 0 failed|GUEST-RESULT: PASS"
    host
    check "$sh: the host finds that guest good (a check in a pipeline's subshell counted)" test "$(cat "$work/host")" = "0 0 yes"
    # fewer checks than planned: the guest itself says FAIL, and the host
    run 'guest_begin demo; plan one 2 two 1; section one; check "a" true; guest_end'
    check "$sh: a guest that ran fewer checks than planned says FAIL and why" \
        sh -c "grep -qx 'GUEST-RESULT: FAIL' '$work/out' && grep -q '^note: not as planned: .*one: 1 of 2; ' '$work/out' &&
            grep -q '^note: not as planned: .*two: 0 of 1; ' '$work/out'"
    host
    check "$sh: and the host fails it" grep -q ' no$' "$work/host"
    # a failing check: its status, the tally, the verdict
    run 'guest_begin demo; plan one 2; section one; check "a" false; echo "status $?"; check "b" sh -c "exit 3" || echo "status $?"; guest_end'
    check "$sh: a failed check prints FAIL, returns its command's status, and the verdict is FAIL" \
        sh -c "grep -qx 'FAIL: a' '$work/out' && grep -qx 'status 1' '$work/out' && grep -qx 'status 3' '$work/out' &&
            grep -qx '0 passed, 2 failed' '$work/out' && grep -qx 'GUEST-RESULT: FAIL' '$work/out'"
    # a check's command run with eval sees the caller's variables, the
    # names check itself uses among them
    run 'guest_begin demo; plan one 3; section one; status=5 name=x; check "eval sees status" eval "[ \$status = 5 ]"
        check "eval sees name" eval "[ \$name = x ]"; check "a second check still sees them" eval "[ \$status\$name = 5x ]"; guest_end'
    check "$sh: a check's command sees the caller's variables (status, name)" said "GUEST-RESULT: PASS"
    # include: a missing check file is a failed check
    run "guest_begin demo; plan one 1; section one; include '$work/no-such-file' || echo 'include returned 1'; check a true; guest_end"
    check "$sh: including a missing check file prints a FAIL, returns 1, and the verdict is FAIL" \
        sh -c "grep -qx 'FAIL: the check file $work/no-such-file is missing or did not load to its end' '$work/out' &&
            grep -qx 'include returned 1' '$work/out' && grep -qx 'GUEST-RESULT: FAIL' '$work/out'"
    host
    check "$sh: and the host fails it" grep -q ' no$' "$work/host"
    # the watchdog: a check that hangs still ends with a verdict
    run 'guest_begin demo; plan one 1; section one; watchdog 1 echo powered-off; sleep 3'
    check "$sh: the watchdog prints a FAIL and the end marker, then runs its command" \
        test "$(grep -v -e '^note: uptime' -e '^plan' -e '^section' -e '^GUEST-BEGIN' "$work/out" | paste -sd'|')" = \
        "FAIL: the checks still ran after 1 s (the guest's watchdog)|GUEST-RESULT: FAIL|powered-off"
    run 'guest_begin demo; plan one 1; section one; watchdog 1 echo powered-off; check a true; guest_end; sleep 2'
    check "$sh: guest_end ends the watchdog" sh -c "! grep -q 'watchdog\\|powered-off' '$work/out'"
done

# bash goes on after a syntax error in a sourced file: a check file loads
# only when it ran to its end (loaded NAME)
printf 'f() { echo x\n' >"$work/broken-checks"
printf 'g() { :; }\nloaded good-checks\n' >"$work/good-checks"
guest bash "guest_begin demo; plan one 1; section one; include '$work/good-checks' && echo 'good loaded'
    include '$work/broken-checks' || echo 'broken returned 1'; check a true; guest_end"
check "bash: a check file that ends with loaded loads; one with a syntax error is a failed check" \
    sh -c "grep -qx 'good loaded' '$work/out' && grep -qx 'broken returned 1' '$work/out' &&
        grep -qx 'FAIL: the check file $work/broken-checks is missing or did not load to its end' '$work/out'"
if command -v busybox >/dev/null; then
    guest "busybox sh" "guest_begin demo; plan one 1; section one; include '$work/broken-checks'; check a true; guest_end"
    check "busybox sh: a check file with a syntax error ends the guest before its tally (the host fails it as cut short)" \
        sh -c "! grep -q 'passed, ' '$work/out'"
    host
    check "busybox sh: and the host fails it" grep -q 'cut short' "$work/host-fails"
fi

tally
