# shellcheck shell=bash
# Sourced by the test scripts, scripts/test and scripts/cross-test: what a
# step does when it cannot get what it needs, and how it fetches from the
# network, how it reads apt's lists and dpkg's database, and how it says why
# it died. Bash only; defines functions and TARN_TREE, and turns on the ERR
# trap below.
#
# A step that cannot run (no root, no QEMU, a download that failed) says so
# in one line naming the step and the reason. On a developer's machine that
# is a skip (exit 77, which CTest shows as Skipped), recorded in the file
# TARN_SKIP_LOG names (scripts/test lists them at its end); under CI=true it
# is a failure, so that a run with a layer left out is never green.

# unmet STEP REASON...: prints the one line; returns 77 (a skip) or, under
# CI=true, 1 (a failure).
unmet() {
    local step=$1
    shift
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $step: cannot run: $* (CI=true: a step that cannot run fails)"
        return 1
    fi
    echo "SKIP: $step: not run: $*"
    [ -z "${TARN_SKIP_LOG:-}" ] || echo "$step: $*" >>"$TARN_SKIP_LOG"
    return 77
}

# cannot_run STEP REASON...: unmet, then exits with its status.
cannot_run() {
    local status=0
    unmet "$@" || status=$?
    exit $status
}

# std_fds_only COMMAND...: runs COMMAND with no descriptor above 2 open. A
# test runner leaves its own open in every test (CTest 3.25: 3, 10 and 251),
# and a script's lock descriptors come on top; a tool that picks the next
# free number for a pipe and hands it to /bin/sh as ">&N" breaks when N has
# two digits, which dash does not parse (mmdebstrap's apt hooks: "Bad fd
# number"). Locks held by the caller stay held: only this command's copies
# of the descriptors are closed.
# (No redirection on the loop: bash would keep the redirected descriptor's
# original in a copy above 9, which the loop closes, and the command's
# standard error would be lost.)
std_fds_only() {
    (
        for fd in /proc/self/fd/*; do
            fd=${fd##*/}
            [ "$fd" -le 2 ] || eval "exec $fd>&-"
        done
        exec "$@"
    )
}

# fetch [--clean PATH] [--log FILE] COMMAND...: a command that downloads
# (apt-get update, download or install, mmdebstrap), with std_fds_only,
# tried a second time after a pause (TARN_FETCH_PAUSE seconds, default 20)
# when it fails: a mirror's hiccup is not yet a verdict. --clean removes
# PATH, a partial result, before each try and after a failed second one;
# --log sends the command's output to FILE (the last try's), so that the
# note about the second try still reaches the caller's standard error.
fetch() {
    local clean='' log=/dev/stdout try status
    while :; do
        case $1 in
            --clean) clean=$2 ;;
            --log) log=$2 ;;
            *) break ;;
        esac
        shift 2
    done
    for try in 1 2; do
        [ -z "$clean" ] || rm -rf "$clean"
        status=0
        if [ "$log" = /dev/stdout ]; then
            std_fds_only "$@" || status=$?
        else
            std_fds_only "$@" >"$log" 2>&1 || status=$?
        fi
        [ $status != 0 ] || return 0
        if [ $try = 1 ]; then
            echo "fetch: $1 failed (exit $status); trying once more in ${TARN_FETCH_PAUSE:-20} s" >&2
            sleep "${TARN_FETCH_PAUSE:-20}"
        fi
    done
    [ -z "$clean" ] || rm -rf "$clean"
    return $status
}

# query COMMAND...: a read of apt's lists or dpkg's database (apt-cache,
# dpkg-query), which fails while another apt or dpkg is replacing them:
# tried a second time after a pause (TARN_FETCH_PAUSE seconds, as fetch)
# when it fails; its output is that of the try that answered. dpkg-query's
# exit status 1 (a package it does not know) is an answer, not a failed
# read. After two failures it says so and returns the second's status.
query() {
    local out try status answer=0
    [ "$1" != dpkg-query ] || answer=1
    for try in 1 2; do
        status=0
        out=$("$@") || status=$?
        if [ $status -le $answer ]; then
            [ -z "$out" ] || printf '%s\n' "$out"
            return $status
        fi
        if [ $try = 1 ]; then
            echo "query: $1 failed (exit $status); trying once more in ${TARN_FETCH_PAUSE:-20} s" >&2
            sleep "${TARN_FETCH_PAUSE:-20}"
        fi
    done
    echo "query: $* failed twice (exit $status): is another apt or dpkg running?" >&2
    return $status
}

# apt_waiting APT-GET ARG...: an apt-get command that waits for apt's and
# dpkg's locks instead of failing at once when another apt or dpkg holds
# them (a second test command started beside this one, or a fresh
# machine's own apt-daily at its first boot): apt-get itself waits for
# dpkg's locks (DPkg::Lock::Timeout) but not for those of its lists and
# archives, so a command that fails on a lock is tried again every 5 s
# (TARN_APT_PAUSE). It
# says once that it waits; after TARN_APT_WAIT seconds (default 600) of
# that, the lock's failure is the command's.
apt_waiting() {
    local deadline=$((SECONDS + ${TARN_APT_WAIT:-600})) said='' status err
    err=$(mktemp)
    while :; do
        status=0
        "$1" -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "${@:2}" 2>"$err" || status=$?
        if [ $status != 0 ] && grep -q '^E: Could not get lock' "$err" && [ $SECONDS -lt "$deadline" ]; then
            [ -n "$said" ] || echo "apt is busy: $(grep -m1 '^E: Could not get lock' "$err" | sed 's/^E: //'); waiting for it, up to ${TARN_APT_WAIT:-600} s" >&2
            said=1
            sleep "${TARN_APT_PAUSE:-5}"
            continue
        fi
        cat "$err" >&2
        rm -f "$err"
        return $status
    done
}

# retries LOG: the line "== retries: none", or the boots LOG lists (each a
# boot that gave no verdict and was booted again, tests/harness/boot.sh);
# under CI=true more of them than TARN_RETRY_BUDGET (2) is a failure, said
# in a FAIL line, and returns 1
retries() {
    local lines=() budget=${TARN_RETRY_BUDGET:-2}
    [ ! -s "$1" ] || mapfile -t lines <"$1"
    if [ ${#lines[@]} = 0 ]; then
        echo "== retries: none"
        return 0
    fi
    echo "== retries (${#lines[@]}, budget $budget): $(printf '%s; ' "${lines[@]}" | sed 's/; $//')"
    if [ "${CI:-}" = true ] && [ ${#lines[@]} -gt "$budget" ]; then
        echo "FAIL: test: ${#lines[@]} boots gave no verdict and were booted again, more than the budget of $budget (CI=true)"
        return 1
    fi
}

# not_installed PACKAGE...: those of the packages that dpkg has not
# installed, one a line, from one read of its database (query)
not_installed() {
    local db
    # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
    db=$(query dpkg-query -W -f='${Status}\t${Package}\n') || return
    db=$(sed -n 's/^install ok installed\t//p' <<<"$db")
    printf '%s\n' "$@" | grep -vxF -f <(echo "$db") || true
}

# A step that dies says why: a command whose failure ends the script
# (set -e) prints "FAIL: STEP: died at FILE:LINE: COMMAND (exit N)" on
# standard error, STEP being $TARN_STEP (which the script sets) or the
# script's name. The trap reaches into functions (errtrace). A test on the
# script's last line is its verdict, not a death, and says nothing more.
# Only the script's own shell reports: a subshell's failure (a pipeline's part, a
# process substitution) does not end the script unless its parent fails
# too, which then reports at its own line; a command substitution runs
# without set -e, so its failures say nothing unless the assignment ends
# the script. A pipeline is named by its last command, with the status of
# each part.
died() {
    local status=$1 statuses=$2 command=$3 file=$4 line=$5
    [[ $- == *e* ]] && [ "$BASH_SUBSHELL" = 0 ] || return 0
    # a test on a script's last line is its verdict ("[ $failed -eq 0 ]"),
    # which its own lines have explained
    if [[ $command == '['* || $command == 'test '* ]] && [ "$line" = "$(wc -l <"$file" 2>/dev/null)" ]; then
        return 0
    fi
    [ "${#command}" -le 200 ] || command="${command:0:200}..."
    [[ $statuses != *' '* ]] || status="$status; the pipeline's parts: $statuses"
    echo "FAIL: ${TARN_STEP:-${0##*/}}: died at ${file#"$TARN_TREE"/}:$line: $command (exit $status)" >&2
}
# the source tree, whose files the line names by their path in it
TARN_TREE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
set -E
trap 'died $? "${PIPESTATUS[*]}" "$BASH_COMMAND" "${BASH_SOURCE[0]:-$0}" "$LINENO"' ERR
