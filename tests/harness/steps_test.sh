#!/bin/bash
# Checks tests/harness/steps.sh, which every test script relies on to say
# that it cannot run: the exit status and the one line with and without
# CI=true, the skip log, the descriptors a fetched command inherits, the
# second try of a failed download or read of apt's lists, and the one line
# a script that dies prints.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=selftest.sh
source "$HERE/selftest.sh"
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

# query: a read that fails once answers on its second try, with only that
# try's output; dpkg-query's status 1 (a package it does not know) is an
# answer, not tried again; a read that fails twice says so.
in_script "" "query sh -c 'c=\$(cat $work/reads 2>/dev/null || echo 0); echo \$((c + 1)) >$work/reads
        echo try \$c; [ \$c -ge 1 ] || exit 100'"
check "query: a read that fails once answers on its second try, with that try's output only" \
    is out "$(printf 'query: sh failed (exit 100); trying once more in 0 s\ntry 1')"
mkdir -p "$work/bin"
printf '#!/bin/sh\necho read >>%s/dpkg-reads\nexit 1\n' "$work" >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
in_script "" "PATH='$work/bin':\$PATH query dpkg-query -W no-such-package"
check "query: dpkg-query's exit 1 (no such package) is its answer: read once, status 1" \
    sh -c "[ \"\$(cat '$work/status')\" = 1 ] && [ \$(wc -l <'$work/dpkg-reads') = 1 ]"
in_script "" "query sh -c 'exit 2'"
check "query: a read that fails twice: status 2 and a line saying so" \
    sh -c "[ \"\$(cat '$work/status')\" = 2 ] && grep -qx 'query: sh -c exit 2 failed twice (exit 2): is another apt or dpkg running?' '$work/out'"

# apt_waiting: a command that fails on apt's or dpkg's lock is tried
# again, saying once that it waits, with DPkg::Lock::Timeout for what is
# left of the wait; one that fails otherwise fails at once; a lock held
# past the wait fails with the command's status.
# fake_apt N STATUS: an apt-get that fails on a lock its first N runs,
# then exits STATUS (its arguments logged)
fake_apt() {
    printf '#!/bin/sh
echo "$*" >>%s/apt-runs
n=$(wc -l <%s/apt-runs)
if [ "$n" -le %s ]; then echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2; exit 100; fi
exit %s
' \
        "$work" "$work" "$1" "$2" >"$work/bin/apt-get"
    chmod +x "$work/bin/apt-get"
    rm -f "$work/apt-runs"
}
fake_apt 2 0
in_script "" "TARN_APT_PAUSE=0 PATH='$work/bin':\$PATH apt_waiting apt-get update -qq"
check "apt_waiting: a lock held for two tries, then free: status 0, three runs, one line saying it waits" \
    sh -c "[ \"\$(cat '$work/status')\" = 0 ] && [ \$(wc -l <'$work/apt-runs') = 3 ] &&
        [ \"\$(grep -c '^apt is busy: Could not get lock /var/lib/apt/lists/lock.*; waiting for it, up to 600 s$' '$work/out')\" = 1 ]"
check "apt_waiting: apt-get gets DPkg::Lock::Timeout for the dpkg locks" grep -q '^-o DPkg::Lock::Timeout=[0-9]* update -qq$' "$work/apt-runs"
fake_apt 0 100
in_script "" "TARN_APT_PAUSE=0 PATH='$work/bin':\$PATH apt_waiting apt-get install -y x"
check "apt_waiting: a failure that is no lock's fails at once with its status" \
    sh -c "[ \"\$(cat '$work/status')\" = 100 ] && [ \$(wc -l <'$work/apt-runs') = 1 ]"
fake_apt 1000 0
in_script "" "TARN_APT_WAIT=2 TARN_APT_PAUSE=1 PATH='$work/bin':\$PATH apt_waiting apt-get update"
check "apt_waiting: a lock held past TARN_APT_WAIT fails with the command's status and apt's error" \
    sh -c "[ \"\$(cat '$work/status')\" = 100 ] && grep -q '^E: Could not get lock' '$work/out'"

# retries: the run's boots booted again, against the budget under CI=true
printf 'b1: boot 1 gave no verdict (x)\nb2: boot 1 gave no verdict (y)\nb3: boot 1 gave no verdict (z)\n' >"$work/retries"
: >"$work/no-retries"
while IFS='|' read -r ci log budget want line; do
    in_script "$ci" "TARN_RETRY_BUDGET=$budget retries '$work/$log'"
    check "retries: CI='$ci', $log, budget $budget: status $want, '$line'" \
        sh -c "[ \"\$(cat '$work/status')\" = $want ] && grep -qF -- '$line' '$work/out'"
done <<'CASES'
true|no-retries|2|0|== retries: none
true|retries|3|0|== retries (3, budget 3): b1: boot 1 gave no verdict (x); b2
true|retries|2|1|FAIL: test: 3 boots gave no verdict and were booted again, more than the budget of 2 (CI=true)
|retries|0|0|== retries (3, budget 0)
CASES

# The ERR trap: a command whose failure ends the script names the step, the
# file and line, the command and its status, in one line; a failure that
# does not end the script (a handled one, one in a command or process
# substitution or in a pipeline's part that the pipeline's status hides)
# prints nothing. SNIPPET @ the line it must print ("" for none) @ exit status
while IFS='@' read -r snippet line status; do
    printf 'set -euo pipefail\nsource %q\nTARN_STEP=demo\nf() { echo "in f" >/dev/null\n    %s\n}\nf\n' \
        "$HERE/steps.sh" "$snippet" >"$work/dies.sh"
    got=0
    bash "$work/dies.sh" >"$work/out" 2>&1 || got=$?
    check "ERR trap: '$snippet' exits $status and prints '$line'" \
        test "$got $(cat "$work/out")" = "$status ${line//FILE/$work/dies.sh}"
done <<'CASES'
false@FAIL: demo: died at FILE:5: false (exit 1)@1
sh -c 'exit 3' | cat@FAIL: demo: died at FILE:5: cat (exit 3; the pipeline's parts: 3 0)@3
x=$(false; echo y); false || true; grep -q x /dev/null || :; while read -r l; do :; done < <(false)@@0
( cd / && false )@FAIL: demo: died at FILE:5: ( cd / && false ) (exit 1)@1
CASES
# shellcheck disable=SC2016 # the script's own expansions
printf 'set -euo pipefail\nsource %q\nfailed=1\n[ $failed = 0 ]\n' "$HERE/steps.sh" >"$work/verdict.sh"
got=0
bash "$work/verdict.sh" >"$work/out" 2>&1 || got=$?
check "ERR trap: a failing test on a script's last line (its verdict) exits 1 and prints nothing" \
    test "$got $(cat "$work/out")" = "1 "

tally
