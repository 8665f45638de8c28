# shellcheck shell=bash disable=SC2034 # (VERDICT_*: read by the callers)
# Sourced by every script that boots a guest (through ./boot.sh): how the
# host reads a guest's verdict off its serial console. Bash only; defines
# functions and nothing else.
#
# The guest speaks the dialect of ./guest.sh, each marker at the start of a
# line: GUEST-BEGIN, its plan (plan: N SECTION), its sections, one line per
# check (ok: NAME, FAIL: NAME), notes (note: TEXT, or "# TEXT" as the HIL
# scenarios write them), its tally (N passed, N
# failed) and GUEST-RESULT: PASS|FAIL. No verdict comes from what was not
# read: the host fails the guest when the start marker is missing, when
# the console ends before the end marker (cut short), when no check was
# read, when the tally is missing or disagrees with the lines read, when
# the guest planned nothing or planned after its checks began, when a
# section ran other than its planned number of checks (a section never
# begun ran none), when a check stood outside every planned section, and
# when the guest said FAIL without a FAIL line.
#
# A console is not a clean file. systemd writes terminal resets (ESC[!p,
# ESC]104 BEL, ESC[?7h) just before the first line a service prints, and
# the serial line adds CRs: the lines are read once escapes and control
# characters are gone, and a marker counts only at the start of such a
# line, so that a note or a program's output that quotes one is read as
# what it is.

# console_lines CONSOLE: the console's lines without terminal escapes (CSI,
# OSC and the two- and three-byte ones), CRs, NULs or other control characters
console_lines() {
    LC_ALL=C sed -E -e 's/\x1b\][^\x07\x1b]*(\x07|\x1b\\)?//g' -e 's/\x1b\[[0-?]*[ -\/]*[@-~]//g' \
        -e 's/\x1b[()*+][ -~]//g' -e 's/\x1b[ -~]?//g' -e 's/\x00//g' -e 's/[\x01-\x08\x0b-\x1f\x7f]//g' "$1"
}

# guest_lines CONSOLE: the cleaned lines from GUEST-BEGIN to GUEST-RESULT
guest_lines() {
    console_lines "$1" | awk '!on { if (/^GUEST-BEGIN( |$)/) { on = 1; print }; next } { print } /^GUEST-RESULT: / { exit }'
}

# has_verdict CONSOLE: true once the console holds the end marker
has_verdict() { grep -aqF 'GUEST-RESULT: ' "$1" 2>/dev/null && console_lines "$1" | grep -aq '^GUEST-RESULT: '; }

# verdict_records CONSOLE: what the guest said, a record a line, fields
# tab-separated: begin LABEL | plan N SECTION | section NAME | ok NAME |
# FAIL NAME | note TEXT | tally PASSED FAILED | end VERDICT
verdict_records() {
    guest_lines "$1" | awk '
        NR == 1 { print "begin\t" substr($0, 13); next }
        /^GUEST-RESULT: / { print "end\t" substr($0, 15); exit }
        /^ok: / { print "ok\t" substr($0, 5); next }
        /^FAIL: / { print "FAIL\t" substr($0, 7); next }
        /^note: / { print "note\t" substr($0, 7); next }
        /^section: / { print "section\t" substr($0, 10); next }
        /^# / { print "note\t" substr($0, 3); next }
        /^plan: [0-9]+ ./ { s = substr($0, 7); k = s; sub(/ .*/, "", k); sub(/^[0-9]+ /, "", s); print "plan\t" k "\t" s; next }
        /^[0-9]+ passed, [0-9]+ failed$/ { split($0, t, /[^0-9]+/); print "tally\t" t[1] "\t" t[2] }'
}

# read_verdict [--quiet] NAME CONSOLE: the guest's checks as the caller's
# own lines, through the caller's pass and fail ("NAME: " before each; no
# prefix when NAME is empty), its sections and notes indented; then a fail
# for each rule above that the console breaks. --quiet: the guest's lines
# are not relayed, only the broken rules reach fail. Sets VERDICT_PASSED
# and VERDICT_FAILED to the guest's ok and FAIL lines read, VERDICT_BROKEN
# to the number of rules broken, and VERDICT_GOOD to yes when every check
# passed and no rule was broken. Returns 0: the caller's fail counts.
read_verdict() {
    local quiet='' name console kind a b section='' s
    local begun='' ended='' said_passed='' said_failed='' verdict='' planned=0 checks_began=''
    local -A plan=() ran=()
    local -a late=() twice=() unplanned_sections=()
    local outside=0
    if [ "$1" = --quiet ]; then quiet=1; shift; fi
    name=${1:+$1: } console=$2
    VERDICT_PASSED=0 VERDICT_FAILED=0 VERDICT_BROKEN=0 VERDICT_GOOD=no
    _verdict_broken() { VERDICT_BROKEN=$((VERDICT_BROKEN + 1)); fail "$name$*"; }
    while IFS=$'\t' read -r kind a b; do
        case $kind in
            begin) begun=1 ;;
            plan)
                [ -z "$checks_began" ] || late+=("$b")
                [ -z "${plan[$b]+x}" ] || twice+=("$b")
                plan[$b]=$a planned=$((planned + a)) ;;
            section)
                section=$a
                [ -n "${plan[$a]+x}" ] || unplanned_sections+=("$a")
                [ -n "$quiet" ] || echo "    --- $a" ;;
            ok | FAIL)
                # (a check outside every section, a check file that did not
                # load, is its own fault, not a late plan's)
                [ -z "$section" ] || checks_began=1
                if [ -n "$section" ] && [ -n "${plan[$section]+x}" ]; then
                    ran[$section]=$((${ran[$section]:-0} + 1))
                else
                    outside=$((outside + 1))
                fi
                if [ "$kind" = ok ]; then
                    VERDICT_PASSED=$((VERDICT_PASSED + 1))
                    [ -n "$quiet" ] || pass "$name$a"
                else
                    VERDICT_FAILED=$((VERDICT_FAILED + 1))
                    [ -n "$quiet" ] || fail "$name$a"
                fi ;;
            note) [ -n "$quiet" ] || echo "    $a" ;;
            tally) said_passed=$a said_failed=$b ;;
            end) ended=1 verdict=$a ;;
        esac
    done < <(verdict_records "$console")
    local read_lines="$VERDICT_PASSED ok and $VERDICT_FAILED FAIL line(s) read"
    if [ -z "$begun" ]; then
        _verdict_broken "the guest's checks never began: no GUEST-BEGIN at the start of a line on its console ($console)"
        return 0
    fi
    [ -n "$ended" ] ||
        _verdict_broken "the console was cut short: it ends before GUEST-RESULT, after $read_lines ($console)"
    [ $((VERDICT_PASSED + VERDICT_FAILED)) -gt 0 ] ||
        _verdict_broken "no guest check was read between GUEST-BEGIN and GUEST-RESULT ($console)"
    if [ -n "$said_passed" ]; then
        [ "$said_passed $said_failed" = "$VERDICT_PASSED $VERDICT_FAILED" ] ||
            _verdict_broken "the guest's tally, $said_passed passed, $said_failed failed, disagrees with the $read_lines ($console)"
    elif [ -n "$ended" ]; then
        _verdict_broken "the guest printed no tally (N passed, N failed) before GUEST-RESULT; $read_lines ($console)"
    fi
    if [ ${#plan[@]} = 0 ]; then
        _verdict_broken "the guest planned no section (plan: N SECTION) before its checks ($console)"
    fi
    for s in "${late[@]}"; do _verdict_broken "the guest planned section '$s' after its checks had begun ($console)"; done
    for s in "${twice[@]}"; do _verdict_broken "the guest planned section '$s' twice ($console)"; done
    for s in "${unplanned_sections[@]}"; do _verdict_broken "the guest ran section '$s', which it had not planned ($console)"; done
    [ $outside = 0 ] || _verdict_broken "$outside check(s) stood outside every planned section ($console)"
    for s in "${!plan[@]}"; do
        [ "${ran[$s]:-0}" = "${plan[$s]}" ] ||
            _verdict_broken "section '$s': ${ran[$s]:-0} of its ${plan[$s]} planned checks ran ($console)"
    done
    if [[ $verdict == FAIL* ]] && [ $VERDICT_FAILED = 0 ] && [ $VERDICT_BROKEN = 0 ]; then
        _verdict_broken "the guest's verdict is '$verdict', yet it printed no FAIL line ($console)"
    fi
    [ -n "$quiet" ] || echo "    plan: $planned check(s) in ${#plan[@]} section(s); $read_lines"
    if [ $VERDICT_FAILED = 0 ] && [ $VERDICT_BROKEN = 0 ] && [[ $verdict == PASS* ]]; then VERDICT_GOOD=yes; fi
    return 0
}
