# shellcheck shell=bash
# Sourced by the harness's own tests (*_test.sh here): a work directory
# removed at the end (WORK_CLEANUP: more to do then), check, and the tally
# with the exit status, as every test script here prints them.
work=$(mktemp -d)
trap 'eval "${WORK_CLEANUP:-}"; rm -rf "$work"' EXIT
passed=0 failed=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "PASS: $what"; passed=$((passed + 1)); else echo "FAIL: $what"; failed=$((failed + 1)); fi
}
# tally: the last line, and the status
tally() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ]
}
