# shellcheck shell=bash
# Sourced by every script that boots a guest (tests/hil/run.sh,
# tests/service/run.sh, tests/boards/run.sh, tests/service/arm.sh): how the
# host reads a guest's verdict off its serial console. Bash only; defines
# functions and nothing else.
#
# A guest prints a start marker, one line per check ("ok: NAME" or
# "FAIL: NAME"; the x86 guests "ok   - NAME" and "FAIL - NAME"), notes
# ("note: ..."), its own tally ("N passed, N failed") and an end marker
# ("...-RESULT: PASS|FAIL"). No verdict comes from what was not read: the
# host fails the guest when the start marker is missing, when no check was
# read, when the guest's tally disagrees with the lines read (or is
# missing, where the guest prints one), and when the console ends before
# the end marker (cut short).
#
# A console is not a clean file. systemd writes terminal resets (ESC[!p,
# ESC]104 BEL, ESC[?7h) just before the first line a service prints, the
# kernel's messages break into lines, and the serial line adds CRs: the
# markers and check lines are found wherever they stand in a line, once
# escapes and control characters are gone.

# console_lines CONSOLE: the console's lines without terminal escapes (CSI,
# OSC and the two- and three-byte ones), CRs, NULs or other control characters
console_lines() {
    LC_ALL=C sed -E -e 's/\x1b\][^\x07\x1b]*(\x07|\x1b\\)?//g' -e 's/\x1b\[[0-?]*[ -\/]*[@-~]//g' \
        -e 's/\x1b[()*+][ -~]//g' -e 's/\x1b[ -~]?//g' -e 's/\x00//g' -e 's/[\x01-\x08\x0b-\x1f\x7f]//g' "$1"
}

# guest_lines BEGIN END CONSOLE: the lines from the one holding BEGIN to the
# one holding END, each of those two from its marker on
guest_lines() {
    console_lines "$3" | awk -v b="$1" -v e="$2" '
        !on { if (i = index($0, b)) { on = 1; print substr($0, i) }; next }
        i = index($0, e) { print substr($0, i); exit }
        { print }'
}

# verdict_records BEGIN END CONSOLE: what the guest said, a record a line,
# fields tab-separated: begin | ok NAME | FAIL NAME | note TEXT |
# tally PASSED FAILED | end LINE
verdict_records() {
    guest_lines "$@" | awk -v b="$1" -v e="$2" '
        NR == 1 { if (index($0, b) == 1) print "begin"; next }
        index($0, e) == 1 { print "end\t" $0; exit }
        # a check or note, where it stands: at the start or after a
        # character that cannot end a word ("hook: " is no check)
        match($0, /(^|[^[:alnum:]])(ok: |FAIL: |note: |ok   - |FAIL - )/) {
            s = substr($0, RSTART)
            if (s !~ /^(ok|FAIL|note)/) s = substr(s, 2)
            if (s ~ /^ok: /) print "ok\t" substr(s, 5)
            else if (s ~ /^ok   - /) print "ok\t" substr(s, 8)
            else if (s ~ /^FAIL: /) print "FAIL\t" substr(s, 7)
            else if (s ~ /^FAIL - /) print "FAIL\t" substr(s, 8)
            else print "note\t" s
            next
        }
        match($0, /(^|[^0-9])[0-9]+ passed, [0-9]+ failed/) {
            s = substr($0, RSTART, RLENGTH)
            sub(/^[^0-9]/, "", s)
            split(s, n, /[^0-9]+/)
            print "tally\t" n[1] "\t" n[2]
        }'
}

# read_verdict [--tally] [--quiet] NAME BEGIN END CONSOLE: the guest's
# checks as the caller's own lines, through the caller's pass and fail
# ("NAME: " before each; no prefix when NAME is empty) and its notes
# indented; then a fail for each rule above that the console breaks.
# --tally: the guest prints its tally, and a console without one fails.
# --quiet: the guest's lines are not relayed (the caller showed the
# console as it came); only the broken rules reach fail. Sets
# VERDICT_PASSED and VERDICT_FAILED to the guest's ok and FAIL lines read.
# Returns 0: the caller's fail counts.
read_verdict() {
    local tally='' quiet='' name begin end console kind a b
    local begun='' ended='' said_passed='' said_failed='' verdict=''
    while :; do
        case $1 in
            --tally) tally=1 ;;
            --quiet) quiet=1 ;;
            *) break ;;
        esac
        shift
    done
    name=${1:+$1: } begin=$2 end=$3 console=$4
    VERDICT_PASSED=0 VERDICT_FAILED=0
    while IFS=$'\t' read -r kind a b; do
        case $kind in
            begin) begun=1 ;;
            ok)
                VERDICT_PASSED=$((VERDICT_PASSED + 1))
                [ -n "$quiet" ] || pass "$name$a" ;;
            FAIL)
                VERDICT_FAILED=$((VERDICT_FAILED + 1))
                [ -n "$quiet" ] || fail "$name$a" ;;
            note) [ -n "$quiet" ] || echo "    $a" ;;
            tally) said_passed=$a said_failed=$b ;;
            end) ended=1 verdict=$a ;;
        esac
    done < <(verdict_records "$begin" "$end" "$console")
    local read_lines="$VERDICT_PASSED ok and $VERDICT_FAILED FAIL line(s) read"
    if [ -z "$begun" ]; then
        fail "${name}the guest's checks never began: no $begin on its console ($console)"
        return 0
    fi
    [ -n "$ended" ] ||
        fail "${name}the console was cut short: it ends before $end, after $read_lines ($console)"
    [ $((VERDICT_PASSED + VERDICT_FAILED)) -gt 0 ] ||
        fail "${name}no guest check was read between $begin and $end ($console)"
    if [ -n "$said_passed" ]; then
        [ "$said_passed $said_failed" = "$VERDICT_PASSED $VERDICT_FAILED" ] ||
            fail "${name}the guest's tally, $said_passed passed, $said_failed failed, disagrees with the $read_lines ($console)"
    elif [ -n "$tally" ] && [ -n "$ended" ]; then
        fail "${name}the guest printed no tally (N passed, N failed) before $end; $read_lines ($console)"
    fi
    if [[ $verdict == *FAIL* ]] && [ $VERDICT_FAILED = 0 ]; then
        fail "${name}the guest's verdict is '$verdict', yet it printed no FAIL line ($console)"
    fi
    return 0
}
