# tarn_pivot against the real GPIO character device, sourced by /init after
# its own checks of the simulated chip.  Uses from /init: check, press_case,
# wait_until, stop_pid, settle, pi_chip, identity, sim_remove, $CHIP, $PULL.
#
# The register windows are regular files in devtmpfs: the program maps them
# MAP_SHARED, so its writes land in the file, but a file keeps only the last
# value written to each offset.  Hence what can be checked: the final state of
# registers that hold a value (function selects, the BCM2711 pull register,
# RP1's CTRL and pad words), and which offsets were written at all.  The
# BCM2835 pull sequence (GPPUD/GPPUDCLK) is write-only on real hardware and
# cannot be judged from its final values; RP1's SET/CLR aliases land at their
# own offsets (+0x2000/+0x3000) instead of changing the register they alias.
# None of the register writes reach gpio-sim: the button's level is driven
# through gpio-sim's pull attribute ($PULL).

TARN=/usr/local/bin/tarn_pivot
STOPPED='tarn:.* task stopped'
FINAL='🚩 program terminated'
RUNS=0

# start_tarn ROLE [UID:GID]: start tarn_pivot in the background with the
# signal actions a terminal user's shell would give it; sets PID, OUT and ERR
start_tarn() {
    RUNS=$((RUNS + 1))
    OUT=/tmp/tarn.$RUNS.out ERR=/tmp/tarn.$RUNS.err
    probe run $2 $TARN "$1" > $OUT 2> $ERR &
    PID=$!
}
# waits end early when the program has already ended
has_started() { grep -q 'tarn:.* Starting task' $OUT || ended $PID; }
started() { wait_until 30 has_started; grep -q 'tarn:.* Starting task' $OUT; }
line_used() { probe info | grep -q 'used=1'; }
has_armed() { line_used || ended $PID; }
armed() { wait_until 30 has_armed && line_used; }
started_and_armed() { started && armed; }
presses() { grep -c 'button press' $OUT; }
last_line_is() { [ "$(grep 'button press' $OUT | tail -n1 | sed 's/.*\[0m //')" = "$1" ]; }
# stop_tarn SIGNAL: send it, wait for the exit (RC), and show what was written
stop_tarn() {
    kill -"$1" $PID
    stop_pid $PID
    sed "s/^/# $RUNS out: /" $OUT
    sed "s/^/# $RUNS err: /" $ERR
}
# a clean stop: exit status 0, the worker's stop message, then the final
# line, and no fatal-error report
stopped_cleanly() {
    [ "$RC" = 0 ] && ! [ -s $ERR ] &&
        awk -v s="$STOPPED" -v f="$FINAL" '$0 ~ s { a = NR } index($0, f) { b = NR } END { exit !(a && b > a) }' $OUT
}
# run_to_end [UID:GID]: run the client to its end in the foreground; RC, OUT, ERR
run_to_end() {
    RUNS=$((RUNS + 1))
    OUT=/tmp/tarn.$RUNS.out ERR=/tmp/tarn.$RUNS.err
    timeout 30 probe run "$@" $TARN client > $OUT 2> $ERR
    RC=$?
    sed "s/^/# $RUNS err: /" $ERR
}
refused_with() { [ "$RC" = 101 ] && grep -qF "GPIO setup problem: $1" $ERR; }

# --- register files -------------------------------------------------------------
peek() { printf '%d' "$(probe peek "$1" "$2")"; } # peek FILE OFF: the word, in decimal
hex() { printf '0x%08x' "$1"; }
field() { echo $((($(peek "$1" "$2") >> $3) & ((1 << $4) - 1))); } # field FILE OFF SHIFT WIDTH
set_field() { # set_field FILE OFF SHIFT WIDTH VALUE
    w=$(peek "$1" "$2") mask=$((((1 << $4) - 1) << $3))
    probe poke "$1" "$2" $(((w & ~mask) | ($5 << $3)))
}
# changed_only BEFORE AFTER OFF:MASK...: every differing word is listed, and
# differs only in the bits of its MASK
changed_only() {
    a=$1 b=$2
    shift 2
    probe wdiff "$a" "$b" > /tmp/wdiff.log
    sed 's/^/# changed: /' /tmp/wdiff.log
    while read -r off old new; do
        ok=0
        for allowed; do
            if [ $((${allowed%%:*})) = $((off)) ] && [ $(((old ^ new) & ~${allowed#*:})) = 0 ]; then ok=1; fi
        done
        [ $ok = 1 ] || return 1
    done < /tmp/wdiff.log
}

gpiomem_window() { # a BCM2835-style 4 KiB window of mixed values
    rm -f /dev/gpiomem /dev/gpiomem0
    probe fill /dev/gpiomem 4096
}
pi3() {
    identity a02082 "Raspberry Pi 3 Model B Rev 1.2" raspberrypi,3-model-b brcm,bcm2837
    pi_chip pinctrl-bcm2835 54
    gpiomem_window
    probe poke /dev/gpiomem 0xf0 0x6770696f # "gpio": what a BCM2835-7 reads there
    set_field /dev/gpiomem 0 12 3 4         # GPIO4 in ALT0 (GPCLK0)
}

# --- 1. Raspberry Pi 3 (BCM2837): presses, stop, restored ALT0 -----------------------
pi3
cp /dev/gpiomem /tmp/pi3.before
start_tarn client
check "pi3: the client starts ('Starting task' is logged)" started
check "pi3: the button thread holds line 4" armed
probe info > /tmp/info.log
sed 's/^/# line 4: /' /tmp/info.log
# USED|INPUT|EDGE_FALLING and nothing else: the pull is the register's, not a
# kernel bias flag; the consumer label is 5 characters
check "pi3: the kernel's view of line 4: flags 0x25, debounce 5000 us, a 5-character consumer" \
    grep -qE 'used=1 consumer=[^ ]{5} flags=0x25 debounce_us=5000$' /tmp/info.log
check "pi3: while running, line 4 is an input (GPFSEL0 bits 14:12 = 000)" \
    test "$(field /dev/gpiomem 0 12 3)" = 0
check "pi3: the client has /dev/$CHIP open and /dev/gpiomem mapped" sh -c \
    "ls -l /proc/$PID/fd | grep -q ' /dev/$CHIP\$' && grep -q ' /dev/gpiomem\$' /proc/$PID/maps"
press_case "pi3: a press (falling edge) gives one line" presses 1 pull-up pull-down:0
check "pi3: that line is 'button press!'" last_line_is 'button press!'
press_case "pi3: a release (rising edge) gives no line" presses 0 pull-down pull-up:0
press_case "pi3: a bouncy press (0.5 ms down, 0.5 ms up, down) gives exactly one more line" presses 1 pull-up \
    pull-down:500 pull-up:500 pull-down:0
check "pi3: that line is 'button press ignored!'" last_line_is 'button press ignored!'
press_case "pi3: a bouncy release (0.5 ms up, 0.5 ms down, up) gives no line" presses 0 pull-down \
    pull-up:500 pull-down:500 pull-up:0
stop_tarn INT
check "pi3: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
check "pi3: after the stop line 4 is in ALT0 again (GPFSEL0 bits 14:12 = 100)" \
    test "$(field /dev/gpiomem 0 12 3)" = 4
check "pi3: no other line's function changed, nothing written outside GPPUD/GPPUDCLK" \
    changed_only /tmp/pi3.before /dev/gpiomem 0x94:0xffffffff 0x98:0xffffffff 0x9c:0xffffffff
check "pi3: line 4 can be requested by another process again" probe request

# --- 2. Raspberry Pi 4 (BCM2711): pull-up in the readable pull register ----------------
identity c03111 "Raspberry Pi 4 Model B Rev 1.1" raspberrypi,4-model-b brcm,bcm2711
pi_chip pinctrl-bcm2711 58
gpiomem_window
set_field /dev/gpiomem 0 12 3 2             # GPIO4 in ALT5
probe poke /dev/gpiomem 0xe4 0xaaaaaaaa     # GPIO0-15 all pulled down (10)
cp /dev/gpiomem /tmp/pi4.before
start_tarn client
check "pi4: the client starts and holds line 4" started_and_armed
check "pi4: while running, line 4 is an input (GPFSEL0 bits 14:12 = 000)" \
    test "$(field /dev/gpiomem 0 12 3)" = 0
check "pi4: while running, line 4 has its pull-up (0xe4 bits 9:8 = 01)" \
    test "$(field /dev/gpiomem 0xe4 8 2)" = 1
press_case "pi4: a press gives 'button press!' (chip pinctrl-bcm2711 found)" presses 1 pull-up pull-down:0
stop_tarn INT
check "pi4: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
check "pi4: after the stop the pull is off (0xe4 bits 9:8 = 00)" \
    test "$(field /dev/gpiomem 0xe4 8 2)" = 0
check "pi4: after the stop line 4 is in ALT5 again (GPFSEL0 bits 14:12 = 010)" \
    test "$(field /dev/gpiomem 0 12 3)" = 2
check "pi4: nothing else in the register window changed" \
    changed_only /tmp/pi4.before /dev/gpiomem 0xe4:0x300

# --- 3. Raspberry Pi 5 (BCM2712 with RP1): CTRL, pad and RIO ----------------------------
CTRL=0x24 PAD=0x20014 OUT_REG=0x10000 OE=0x10004 XOR=0x1000 SET=0x2000 CLR=0x3000
CTRL0=0x0010d002 # FUNCSEL 2 (TXD2), OUTOVER 1, OEOVER 3, an IRQ enable bit
PAD0=0x96        # OD, DRIVE 1, PDE, SCHMITT; input disabled
OE0=0x0a5a5a5a   # line 4's output enabled, among others
OUT0=0x5a5a5a4a  # line 4's output value 0, others mixed
identity d04170 "Raspberry Pi 5 Model B Rev 1.0" raspberrypi,5-model-b brcm,bcm2712
pi_chip pinctrl-rp1 54
rm -f /dev/gpiomem /dev/gpiomem0
probe fill /dev/gpiomem0 0x30000
probe poke /dev/gpiomem0 $CTRL $CTRL0
probe poke /dev/gpiomem0 $PAD $PAD0
probe poke /dev/gpiomem0 $OE $OE0
probe poke /dev/gpiomem0 $OUT_REG $OUT0
for reg in $OUT_REG $OE; do for alias in $XOR $SET $CLR; do
    probe poke /dev/gpiomem0 $((reg + alias)) 0 # so that any write to them shows
done; done
cp /dev/gpiomem0 /tmp/pi5.before
start_tarn client
check "pi5: the client starts and holds line 4" started_and_armed
check "pi5: while running, CTRL is SYS_RIO without overrides (FUNCSEL=5, OUTOVER=0, OEOVER=0): $(hex "$(peek /dev/gpiomem0 $CTRL)")" \
    test "$(field /dev/gpiomem0 $CTRL 0 5):$(field /dev/gpiomem0 $CTRL 12 2):$(field /dev/gpiomem0 $CTRL 14 2)" = 5:0:0
pad=$(peek /dev/gpiomem0 $PAD)
check "pi5: while running, the pad is an input with pull-up (IE=1, OD=0, PUE=1, PDE=0): $(hex $pad)" \
    test $(((pad >> 6) & 1)):$(((pad >> 7) & 1)):$(((pad >> 3) & 1)):$(((pad >> 2) & 1)) = 1:0:1:0
# output enable off: cleared in place, or bit 4 written to the CLR alias (in a
# file that write cannot clear 0x10004 itself); no other line's bit touched
oe=$(peek /dev/gpiomem0 $OE) oe_set=$(peek /dev/gpiomem0 $((OE + SET))) oe_clr=$(peek /dev/gpiomem0 $((OE + CLR)))
OE_DIRECT=$((((oe >> 4) & 1) == 0))
check "pi5: while running, line 4's RIO output enable is off, no other line's changed" test \
    $(((oe & ~0x10) == (OE0 & ~0x10) && ((oe_set | oe_clr) & ~0x10) == 0 &&
        (OE_DIRECT || ((oe_clr & 0x10) && !(oe_set & 0x10))))) = 1
press_case "pi5: a press gives 'button press!' (chip pinctrl-rp1 found)" presses 1 pull-up pull-down:0
stop_tarn INT
check "pi5: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
check "pi5: after the stop the CTRL word is back ($CTRL0): $(hex "$(peek /dev/gpiomem0 $CTRL)")" \
    test "$(peek /dev/gpiomem0 $CTRL)" = $((CTRL0))
check "pi5: after the stop the pad word is back with both pulls off ($(hex $((PAD0 & ~0xc)))): $(hex "$(peek /dev/gpiomem0 $PAD)")" \
    test "$(peek /dev/gpiomem0 $PAD)" = $((PAD0 & ~0xc))
# back on: in place, or (if it was cleared through CLR) set again through SET
oe=$(peek /dev/gpiomem0 $OE) oe_set=$(peek /dev/gpiomem0 $((OE + SET)))
check "pi5: after the stop line 4's RIO output enable is back on" test \
    $((oe == OE0 && (OE_DIRECT || (oe_set & 0x10)))) = 1
check "pi5: line 4's RIO output value is still 0 (OUT unchanged, bit 4 never written to its SET alias)" test \
    $(($(peek /dev/gpiomem0 $OUT_REG) == OUT0 && !($(peek /dev/gpiomem0 $((OUT_REG + SET))) & 0x10))) = 1
check "pi5: nothing else in the window changed (RIO aliases: line 4's bit only)" \
    changed_only /tmp/pi5.before /dev/gpiomem0 $CTRL:0xffffffff $PAD:0xff $OE:0x10 \
    $((OE + SET)):0x10 $((OE + CLR)):0x10 $((OUT_REG + SET)):0x10 $((OUT_REG + CLR)):0x10

# --- 4. line 4 already held by another consumer ------------------------------------------
# under a stand-in service manager: the program must write no register of a
# line another consumer holds, and say so in the status that goes with READY=1
pi3
cp /dev/gpiomem /tmp/held.before
probe watch > /tmp/watch.log 2>&1 &
HOLDER=$!
wait_until 10 grep -q '^READY' /tmp/watch.log
probe notify /tmp/notify.sock > /tmp/notify.log 2>&1 &
MANAGER=$!
wait_until 10 grep -q '^LISTENING' /tmp/notify.log
export NOTIFY_SOCKET=/tmp/notify.sock
start_tarn client
unset NOTIFY_SOCKET
check "held line: the client starts all the same" started
wait_until 10 grep -q '^NOTIFY READY=1' /tmp/notify.log
sed 's/^/# manager: /' /tmp/notify.log
check "held line: READY=1 says GPIO 4 is not watched and who holds it (the probe)" \
    grep -qx 'NOTIFY READY=1|STATUS=client role, not watching GPIO 4: in use by "probe"' /tmp/notify.log
check "held line: while it runs, nothing in the register window has been written" \
    changed_only /tmp/held.before /dev/gpiomem
settle
press_case "held line: a press reaches the holder" probe_events 1 pull-up pull-down:0
check "held line: the client logs no press" test "$(presses)" = 0
stop_tarn INT
check "held line: SIGINT: stop message, '$FINAL', exit status 0, nothing on stderr" stopped_cleanly
check "held line: after the stop, still nothing in the register window has been written" \
    changed_only /tmp/held.before /dev/gpiomem
check "held line: the holder still has line 4" sh -c 'probe info | grep -q "used=1 consumer=probe "'
kill -INT $HOLDER $MANAGER
stop_pid $HOLDER
stop_pid $MANAGER

# --- 4b. READY=1 comes once the button is watched --------------------------------------------
# The stand-in manager presses the button the moment READY=1 arrives, as an
# operator may right after `systemctl start` returns: that press is logged.
pi3
probe notify /tmp/notify.sock "$PULL" > /tmp/notify.log 2>&1 &
MANAGER=$!
wait_until 10 grep -q '^LISTENING' /tmp/notify.log
export NOTIFY_SOCKET=/tmp/notify.sock
start_tarn client
unset NOTIFY_SOCKET
wait_until 30 grep -q '^PRESSED' /tmp/notify.log
sed 's/^/# manager: /' /tmp/notify.log
check "ready: READY=1 says GPIO 4 is watched" \
    grep -qx 'NOTIFY READY=1|STATUS=client role, watching GPIO 4' /tmp/notify.log
one_press() { [ "$(presses)" -ge 1 ]; }
wait_until 10 one_press
check "ready: a press made the moment READY=1 arrived is logged as 'button press!'" last_line_is 'button press!'
stop_tarn INT
check "ready: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
kill -INT $MANAGER
stop_pid $MANAGER

# --- 5. refusals -----------------------------------------------------------------------------
pi3
chmod 600 /dev/gpiomem # root only, as is /dev/mem (0640 root:kmem)
run_to_end 1000:1000
check "refused: as a user, /dev/gpiomem and /dev/mem refused: exit 101, PermissionDenied(\"/dev/gpiomem\")" \
    refused_with 'PermissionDenied("/dev/gpiomem")'
mv /dev/mem /tmp/mem
run_to_end 1000:1000
check "refused: as a user, /dev/gpiomem refused and no /dev/mem: exit 101, PermissionDenied(\"/dev/gpiomem\")" \
    refused_with 'PermissionDenied("/dev/gpiomem")'
mv /tmp/mem /dev/mem
chmod 666 /dev/gpiomem # the register window is allowed, the chips (0600) are not
run_to_end 1000:1000
check "refused: as a user, /dev/gpiochip0 refused: exit 101, PermissionDenied(\"/dev/gpiochip0\")" \
    refused_with 'PermissionDenied("/dev/gpiochip0")'
# the control: a user allowed the window and the chips (on a Pi, through the
# gpio group) runs as root does
chmod 666 /dev/gpiochip*
start_tarn client 1000:1000
check "allowed: as a user with access to /dev/gpiomem and the chips, the client starts and holds line 4" started_and_armed
press_case "allowed: as that user, a press gives 'button press!'" presses 1 pull-up pull-down:0
stop_tarn INT
check "allowed: as that user, SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
check "allowed: as that user, line 4 is in ALT0 again after the stop" test "$(field /dev/gpiomem 0 12 3)" = 4
identity d04170 "Raspberry Pi 5 Model B Rev 1.0" raspberrypi,5-model-b brcm,bcm2712
rm -f /dev/gpiomem
probe fill /dev/gpiomem0 0x30000
chmod 600 /dev/gpiomem0
run_to_end 1000:1000
check "refused: as a user on a Pi 5, /dev/gpiomem0 refused: exit 101, PermissionDenied(\"/dev/gpiomem0\")" \
    refused_with 'PermissionDenied("/dev/gpiomem0")'
pi3
sim_remove pi
run_to_end
check "refused: no chip labelled pinctrl-*: exit 101, Io(...) with ENOENT" \
    sh -c "[ $RC = 101 ] && grep -q 'GPIO setup problem: Io(.*ENOENT' $ERR"
identity x86
run_to_end
check "refused: not a Raspberry Pi: exit 101, UnknownModel" refused_with UnknownModel

# --- 5b. no register window: the kernel's pull-up -------------------------------------
# As on Debian's kernels, where no driver makes a window: no /dev/gpiomem (nor
# /dev/gpiomem0) at all, and /dev/mem refused to the user the program runs as,
# as under the unit. The program then asks the kernel for the pull-up (the line
# request's bias flag) and says so once on stderr. gpio-sim carries out a
# pull-up or pull-down bias (its pull attribute and the line's value follow it)
# but answers "bias disabled" with ENOTSUPP, which gpiolib drops: what the
# release asked of the driver is read from a kprobe on gpio_sim_set_config
# (offset in %si, the pinconf word in %dx: its low byte 1 is
# PIN_CONFIG_BIAS_DISABLE, 5 PIN_CONFIG_BIAS_PULL_UP). gpio-sim's driver is its
# own, so the program finds the chip by label, behind the decoy.
pi3
rm -f /dev/gpiomem /dev/gpiomem0
chmod 666 /dev/gpiochip* # as the gpio group has them on a Pi; /dev/mem stays root's
echo pull-down > "$PULL" # nothing pulls line 4 up but the program's request
VALUE=${PULL%/pull}/value
NOTICE='notice: no GPIO register window (/dev/gpiomem does not exist, /dev/mem is refused): GPIO 4 is pulled up through the kernel, and its earlier function is not restored at the stop'
BIAS_TRACE=/sys/kernel/tracing
mount -t tracefs tracefs $BIAS_TRACE &&
    echo 'p:tarn/bias gpio_sim_set_config offset=%si:u32 param=%dx:u8' >> $BIAS_TRACE/kprobe_events &&
    echo > $BIAS_TRACE/trace && echo 1 > $BIAS_TRACE/events/tarn/bias/enable ||
    echo "# no window: the kprobe on gpio_sim_set_config could not be set"
start_tarn client 1000:1000
check "no window: as a user, with no /dev/gpiomem and /dev/mem refused, the client starts and holds line 4" started_and_armed
probe info > /tmp/info.log
sed 's/^/# line 4: /' /tmp/info.log
check "no window: the kernel's view of line 4: flags 0x125 (used, input, falling edge, pull-up), debounce 5000 us" \
    grep -qE 'used=1 consumer=[^ ]{5} flags=0x125 debounce_us=5000$' /tmp/info.log
check "no window: gpio-sim has line 4 pulled up by the request, reading high: $(cat "$PULL"), value $(cat "$VALUE")" \
    test "$(cat "$PULL"):$(cat "$VALUE")" = pull-up:1
press_case "no window: a press (pull down) gives one line" presses 1 pull-up pull-down:0
press_case "no window: letting go (pull up) gives none" presses 0 pull-down pull-up:0
check "no window: that line is 'button press!'" last_line_is 'button press!'
stop_tarn INT
notice_once() { [ "$(cat $ERR)" = "$NOTICE" ]; }
check "no window: stderr holds the notice naming the missing window, once, and nothing else" notice_once
NW_ERR=$ERR ERR=/tmp/empty.err
: > $ERR
check "no window: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
ERR=$NW_ERR
echo 0 > $BIAS_TRACE/events/tarn/bias/enable 2>/dev/null
grep ' bias: ' $BIAS_TRACE/trace | sed 's/^ */# kprobe: /'
# Of the bias parameters (0-5 in enum pin_config_param; gpiolib also asks
# for PERSIST_STATE and INPUT_DEBOUNCE): pull-up as the line was requested
# (and again with its edges), then, last, bias disabled: the release's one
# reconfiguration, before the close
bias_released() {
    grep ' bias: .* offset=4 param=' $BIAS_TRACE/trace | sed 's/.* param=//' | grep -x '[0-5]' |
        tr '\n' ' ' | grep -qE '^5 (5 )*1 $'
}
check "no window: the driver was asked for line 4's pull-up, and at the stop, last, to disable its bias" bias_released
check "no window: after the stop line 4 is free again" sh -c '! probe info | grep -q used=1'
echo '-:tarn/bias' >> $BIAS_TRACE/kprobe_events
umount $BIAS_TRACE

# --- 6. SIGTERM and SIGHUP stop a client run as SIGINT does ------------------------------
# SIGTERM on a Pi 4 whose line 4 already is an input with pull-down: its
# function stays, and only the pull is switched off at the end
identity c03111 "Raspberry Pi 4 Model B Rev 1.1" raspberrypi,4-model-b brcm,bcm2711
pi_chip pinctrl-bcm2711 58
gpiomem_window
set_field /dev/gpiomem 0 12 3 0
probe poke /dev/gpiomem 0xe4 0xaaaaaaaa
cp /dev/gpiomem /tmp/pi4-input.before
start_tarn client
started_and_armed
stop_tarn TERM
check "SIGTERM: the client stops (button thread joined): stop message, '$FINAL', exit status 0" stopped_cleanly
input_kept() {
    [ "$(field /dev/gpiomem 0 12 3)" = 0 ] && [ "$(field /dev/gpiomem 0xe4 8 2)" = 0 ] &&
        changed_only /tmp/pi4-input.before /dev/gpiomem 0xe4:0x300
}
check "SIGTERM: line 4, an input before, still is; only its pull changed (to off)" input_kept
pi3
start_tarn client
started_and_armed
stop_tarn HUP
check "SIGHUP: the client stops (button thread joined): stop message, '$FINAL', exit status 0" stopped_cleanly

# --- 7. the server role opens no GPIO device ---------------------------------------------
start_tarn server
started
ls -l /proc/$PID/fd | sed "s/^/# server fd: /"
check "server: no GPIO device open or mapped while it runs" sh -c \
    "! ls -l /proc/$PID/fd | grep -qE '/dev/(gpio|mem)' && ! grep -qE '/dev/(gpio|mem)' /proc/$PID/maps"
check "server: line 4 is not requested" sh -c '! probe info | grep -q used=1'
stop_tarn INT
check "server: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly

# --- 8. Ctrl-Z and fg; a train of presses --------------------------------------------------
# the button interrupt thread of $PID: the one neither main nor named
button_task() {
    for t in /proc/$PID/task/*; do
        [ "${t##*/}" = "$PID" ] && continue
        case $(cat "$t/comm" 2>/dev/null) in ctrl-c | tarn-worker-*) continue ;; esac
        echo "$t"
    done
}
# it sleeps in its wait: epoll_wait (232) or epoll_pwait (281) on x86-64
button_waits() {
    t=$(button_task)
    [ -n "$t" ] && case $(cut -d' ' -f1 "$t/syscall" 2>/dev/null) in 232 | 281) true ;; *) false ;; esac
}
button_stopped() { [ "$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "$(button_task)/status" 2>/dev/null)" = T ]; }
# SIGSTOP (Ctrl-Z sends SIGTSTP, which stops it the same way), then SIGCONT,
# as fg does, once the stop has taken hold: a continue cancels a pending stop.
# Each time the button thread must be back in its wait, holding line 4.
stopped_and_continued_twice() {
    for round in 1 2; do
        wait_until 10 button_waits && kill -STOP $PID && wait_until 10 button_stopped && kill -CONT $PID || return 1
    done
    wait_until 10 button_waits && line_used
}
pi3
start_tarn client
started_and_armed
check "stop/continue: SIGSTOP then SIGCONT, twice: the button thread is back in its wait, line 4 still requested" \
    stopped_and_continued_twice
press_case "stop/continue: after that a press still gives one line" presses 1 pull-up pull-down:0
check "stop/continue: that line is 'button press!'" last_line_is 'button press!'
stop_tarn INT
check "stop/continue: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly

# 200 presses at 20 per second, each held 25 ms down and 25 ms up, far past
# the debounce. Judged on what the kernel delivered, not only on what the
# probe meant to press: a kprobe on linereq_put_event, where the character
# device queues an edge event for a line request, records every event with
# the request's consumer label and the event's id, offset and line_seqno.
# Every event the kernel queued for the program must become a line, always.
# Every press must become an event only when the probe's timing held: when
# the host held the guest up, the kernel's debouncer may not have seen a
# press at all, which is a figure to report, not the program's fault.
TRAIN=200
TRACE=/sys/kernel/tracing
mount -t tracefs tracefs $TRACE
# %di is the struct linereq, its consumer label at +8; %si the event:
# id at +8, offset at +12, line_seqno at +20 (struct gpio_v2_line_event)
kernel_count_on() {
    echo 'p:tarn/queued linereq_put_event label=+0(+8(%di)):string id=+8(%si):u32 offset=+12(%si):u32 line_seqno=+20(%si):u32' \
        > $TRACE/kprobe_events && echo > $TRACE/trace && echo 1 > $TRACE/events/tarn/queued/enable
}
# kernel_events: how many events the kernel queued for $CONSUMER's request
kernel_events() { grep -c " queued: .* label=\"$CONSUMER\" " $TRACE/trace; }
# all of them falling edges on offset 4, numbered 1, 2, 3... by the kernel
# (a gap would be an event the recording missed), and no kprobe hit missed
kernel_record_whole() {
    grep " queued: .* label=\"$CONSUMER\" " $TRACE/trace |
        awk '{ n++ } !/ id=2 offset=4 / || $NF != "line_seqno=" n { bad = 1 } END { exit bad || !n }' &&
        awk '$1 == "queued" { found = 1; missed = $3 } END { exit !found || missed != 0 }' $TRACE/kprobe_profile
}
pi3
start_tarn client
started_and_armed
CONSUMER=$(probe info | sed -n 's/.* consumer=\([^ ]*\) .*/\1/p')
kernel_count_on || echo "# train: the kprobe on linereq_put_event could not be set"
probe train "$PULL" $TRAIN 25000 25000 > /tmp/train.log
sed 's/^/# /' /tmp/train.log
# the program may still be logging what the kernel queued
caught_up() { [ "$(presses)" -ge "$(kernel_events)" ]; }
wait_until 30 caught_up
settle
echo 0 > $TRACE/events/tarn/queued/enable
EVENTS=$(kernel_events)
LATE=$(sed -n 's/.* late_holds=\([0-9]*\) .*/\1/p' /tmp/train.log)
MAX_LATE=$(sed -n 's/.* max_late_us=\([0-9]*\) .*/\1/p' /tmp/train.log)
echo "# train: $EVENTS events queued for '$CONSUMER', $(grep -c 'button press!' $OUT) 'button press!', $(grep -c 'button press ignored!' $OUT) 'button press ignored!'"
check "train: the kernel's record is whole: $EVENTS falling edges on offset 4 for '$CONSUMER', line_seqno 1 to $EVENTS, no kprobe hit missed" \
    kernel_record_whole
train_logged() {
    [ "$EVENTS" -gt 0 ] && [ "$(presses)" = "$EVENTS" ] &&
        [ "$(grep 'button press' $OUT | head -n1 | sed 's/.*\[0m //')" = 'button press!' ] &&
        [ "$(grep -c 'button press ignored!' $OUT)" = $((EVENTS - 1)) ]
}
check "train: each of the $EVENTS events the kernel queued is one line: 'button press!', then $((EVENTS - 1)) 'button press ignored!'" \
    train_logged
if [ -z "$LATE" ]; then
    check "train: the probe ran the train and reported its holds" false
elif [ "$LATE" = 0 ]; then
    check "train: the probe's timing held (none of the $((2 * TRAIN)) holds ended over 10 ms late): $TRAIN presses gave $TRAIN events" \
        test "$EVENTS" = $TRAIN
else
    echo "# train: the emulated machine's timing swallowed $((TRAIN - EVENTS)) of $TRAIN presses ($LATE of the $((2 * TRAIN)) holds ended over 10 ms late, the latest by $((MAX_LATE / 1000)) ms)"
    check "train: the probe's timing did not hold ($LATE of the $((2 * TRAIN)) holds ended over 10 ms late): no more events than presses, $EVENTS of $TRAIN" \
        test "$EVENTS" -le $TRAIN
fi
stop_tarn INT > /dev/null # its output is all presses
check "train: SIGINT: stop message, '$FINAL', exit status 0" stopped_cleanly
