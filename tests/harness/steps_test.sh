#!/bin/bash
# Checks tests/harness/steps.sh, which every test script relies on to say
# that it cannot run: the exit status and the one line with and without
# CI=true, the skip log, the descriptors a fetched command inherits, and the
# second try of a failed download.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "PASS: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
# in_script CI SNIPPET: runs SNIPPET in a script that sourced steps.sh, with
# CI set to the given value (empty: unset); its output in $work/out, its
# status in $work/status
in_script() {
    local status=0
    env -u CI ${1:+CI=$1} TARN_SKIP_LOG="$work/skips" TARN_FETCH_PAUSE=0 \
        bash -c "set -euo pipefail; source '$HERE/steps.sh'; $2" >"$work/out" 2>&1 || status=$?
    echo $status >"$work/status"
}
is() { [ "$(cat "$work/$1" 2>/dev/null)" = "$2" ]; }

# cannot_run: CI  status  the one line                                                         skip log
while IFS='|' read -r ci status line logged; do
    rm -f "$work/skips"
    in_script "$ci" 'cannot_run demo "no QEMU here"; echo not reached'
    check "cannot_run with CI='$ci': exit $status, prints '$line'" is status "$status"
    check "cannot_run with CI='$ci': that line is all it prints" is out "$line"
    check "cannot_run with CI='$ci': skip log '$logged'" is skips "$logged"
done <<'CASES'
|77|SKIP: demo: not run: no QEMU here|demo: no QEMU here
false|77|SKIP: demo: not run: no QEMU here|demo: no QEMU here
true|1|FAIL: demo: cannot run: no QEMU here (CI=true: a step that cannot run fails)|
CASES

# std_fds_only: a command started with descriptors 3, 8, 11 and 251 open
# (as a test runner and a script's locks leave them) sees only 0-2, and
# the caller's lock on one of them is still held afterwards.
in_script "" "exec 8>'$work/lock' 11>/dev/null 251>/dev/null; flock 8
    std_fds_only sh -c 'ls /proc/\$\$/fd' | sort -n | paste -sd' '
    flock -n '$work/lock' true && echo lock-free || echo lock-held"
check "std_fds_only: the command sees descriptors 0 1 2 only, the caller's lock stays held" \
    is out "$(printf '0 1 2\nlock-held')"
in_script "" "exec 11>/dev/null; std_fds_only sh -c 'echo out; echo err >&2' 2>'$work/err'"
check "std_fds_only: the command's output and error output reach where the caller sent them" \
    sh -c "[ \"\$(cat '$work/out')\" = out ] && [ \"\$(cat '$work/err')\" = err ]"
# the fault it prevents: dash refuses a two-digit descriptor in >&N
check "std_fds_only guards against a real fault: dash rejects '>&11'" \
    sh -c '! dash -c "true >&11" 11>/dev/null 2>/dev/null'

# fetch: a failed command is tried once more; two failures are a failure
# with the second's status; --clean removes the partial result each time.
in_script "" "fetch --clean '$work/partial' sh -c 'touch $work/partial; c=\$(cat $work/count 2>/dev/null || echo 0)
        echo \$((c + 1)) >$work/count; [ \$c -ge 1 ]' && echo ok"
check "fetch: a command that fails once succeeds on its second try" is out "$(printf 'fetch: sh failed (exit 1); trying once more in 0 s\nok')"
rm -f "$work/count"
in_script "" "fetch --clean '$work/partial' --log '$work/log' sh -c 'touch $work/partial; echo attempt >>$work/count; exit 3'"
check "fetch: a command that fails twice: status 3, two tries, the partial result removed" \
    sh -c "[ \"\$(cat '$work/status')\" = 3 ] && [ \$(wc -l <'$work/count') = 2 ] && [ ! -e '$work/partial' ]"

echo "$passed passed, $failed failed"
[ $failed = 0 ]
