# shellcheck shell=bash
# Sourced by the test scripts, scripts/test and scripts/cross-test: what a
# step does when it cannot get what it needs, and how it fetches from the
# network. Bash only; defines functions and nothing else.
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
