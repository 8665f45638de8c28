#!/bin/bash
# Checks tests/harness/boot.sh, the one boot loop of every harness, with a
# stand-in for QEMU (a script writing a console): a guest's verdict ends
# the boot; a guest silent past the stall timeout, one past its deadline,
# one whose kernel panics and one whose QEMU ends without a verdict are
# each booted again, the retry printed on its own line and logged for the
# run's budget; a guest that never gives a verdict leaves boot_guest's
# failure and its consoles; boot_stop leaves no guest running.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck disable=SC1091 # (checked on its own)
source "$HERE/boot.sh"
# shellcheck source=selftest.sh
source "$HERE/selftest.sh"
# shellcheck disable=SC2034 # (read by the exit trap of selftest.sh)
WORK_CLEANUP=boot_stop
# The stand-in: fake-qemu CONSOLE MODE [MODE-AFTER-THE-FIRST-BOOT]
cat >"$work/fake-qemu" <<'EOF'
#!/bin/bash
console=$1 mode=$2
if [ -n "${3:-}" ] && [ -e "$console.booted" ]; then mode=$3; fi
touch "$console.booted"
verdict() { printf 'plan: 1 s\nsection: s\nok: a\n1 passed, 0 failed\nGUEST-RESULT: PASS\n' >>"$console"; }
printf '\033[!pGUEST-BEGIN fake\n' >>"$console"
case $mode in
    good) verdict; exec sleep 600 ;;            # the raspi machines: up until ended
    poweroff) verdict; exit 0 ;;
    silent) exec sleep 600 ;;
    chatty) while :; do echo "note: busy" >>"$console"; sleep 0.2; done ;;
    panic) echo "---[ end Kernel panic - not syncing: Attempted to kill init! ]---" >>"$console"; exec sleep 600 ;;
    exit) exit 1 ;;
esac
EOF
chmod +x "$work/fake-qemu"
retries() { wc -l <"$TARN_RETRY_LOG"; }
export TARN_RETRY_LOG=$work/retries

# boot MODE [AFTER] [OPTIONS]: a boot of the stand-in; its output in
# $work/out, its status in $work/status
boot() {
    local mode=$1 after=${2:-} status=0
    shift 2 || shift
    rm -f "$work/console.log" "$work/console.log".* && : >"$TARN_RETRY_LOG"
    boot_guest --deadline 6 --stall 2 "$@" demo "$work/console.log" "$work/fake-qemu" "$work/console.log" "$mode" $after \
        >"$work/out" 2>&1 || status=$?
    echo $status >"$work/status"
}
# none_running [CONSOLE]: no stand-in runs (for CONSOLE): the ones that
# exec'd their sleep are found by their parent, this shell
# shellcheck disable=SC2120 # (the last check passes one)
none_running() {
    ! pgrep -f "$work/[f]ake-qemu ${1:-}" >/dev/null && ! pgrep -P $$ -f '^sleep 600$' >/dev/null
}

start=$SECONDS
boot good
good_boot() {
    [ "$(cat "$work/status")" = 0 ] && [ "$(cat "$work/console.log.boot")" = "1 $BOOT_SECONDS $BOOT_BEGUN " ] &&
        [ ! -s "$TARN_RETRY_LOG" ] && none_running
}
check "a guest that gives its verdict: one boot, status 0, no retry, QEMU ended after it" good_boot
check "and the loop ended at the verdict, not at the deadline (${BOOT_SECONDS:-?} s)" test $((SECONDS - start)) -lt 4
read -r tries _ begun _ <"$work/console.log.boot"
check "its summary: 1 try, GUEST-BEGIN seen at once (${begun} s)" test "$tries:$begun" = "1:0"
boot poweroff '' --powers-off
check "a guest that powers itself off after its verdict: one boot, status 0" sh -c "[ \"\$(cat '$work/status')\" = 0 ] && [ ! -s '$TARN_RETRY_LOG' ]"

# one bad boot, then a good one: booted again, the retry on a line of its own
while IFS='|' read -r mode why; do
    boot "$mode" good
    check "$mode, then good: status 0 after 2 boots" sh -c "[ \"\$(cat '$work/status')\" = 0 ] && grep -q '^2 ' '$work/console.log.boot'"
    check "$mode: the retry printed on its own line: '$why'" \
        grep -q "^RETRY: demo: boot 1 gave no verdict ($why) after [0-9]* s; booting it again$" "$work/out"
    check "$mode: the retry logged once for the run's budget" sh -c "[ \$(wc -l <'$TARN_RETRY_LOG') = 1 ]"
    check "$mode: the first boot's console kept" test -s "$work/console.log-boot1"
done <<'CASES'
silent|its console silent for 2 s
chatty|no verdict after 6 s
panic|the kernel panicked
exit|QEMU ended (its output in .*)
CASES

# never a verdict: the failure is the caller's to read
boot silent
check "a guest that never gives a verdict: status 1 after 2 boots, one retry logged" \
    sh -c "[ \"\$(cat '$work/status')\" = 1 ] && grep -q '^2 .* its console silent for 2 s$' '$work/console.log.boot' &&
        [ \$(wc -l <'$TARN_RETRY_LOG') = 1 ]"
check "and no stand-in left running" none_running
boot silent '' --tries 1
check "--tries 1: no retry" sh -c "[ \"\$(cat '$work/status')\" = 1 ] && [ ! -s '$TARN_RETRY_LOG' ] && ! grep -q RETRY '$work/out'"

# boot_stop: a guest still running when the harness ends is ended
"$work/fake-qemu" "$work/stop.log" silent &
BOOT_PIDS+=($!)
sleep 0.5
boot_stop 2>/dev/null
wait 2>/dev/null || true
check "boot_stop ends a guest still running" none_running "$work/stop.log"

tally
