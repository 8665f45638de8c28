# shellcheck shell=bash
# Sourced by run.sh and arm.sh: the boards' apt repository over HTTP. nginx,
# started here as a child with its own configuration and prefix in the
# run's work directory (../harness/nginx.sh), listens on
# 127.0.0.1 on a free port and serves SNAPSHOTS/<name> (http-prepare)
# through the link "served"; the guest reaches it only as
# http://10.0.2.100/, by QEMU's guestfwd on a netdev with restrict=on, so
# it can reach no other address. The guest asks for a snapshot by writing
# "serve NAME" to its second serial port (a file here), which a watcher
# turns into an atomic switch of the link.
#
# http_start WORK DEB...  prepares the snapshots in WORK/http, starts
#                         nginx and the watcher of WORK/http/control; sets
#                         HTTP_NETDEV (QEMU's -netdev) and HTTP_QEMU (the
#                         x86 guest's: that netdev on an e1000, the control
#                         file on a second ISA serial port)
# http_stop               ends both (the callers' exit traps too)

source "$(dirname "${BASH_SOURCE[0]}")/../harness/nginx.sh"

http_start() {
    local work=$1 port
    shift
    HTTP=$work/http
    mkdir -p "$HTTP"
    "$HERE/http-prepare" "$HTTP/snapshots" "$@" > "$HTTP/prepare.log" 2>&1 ||
        { cat "$HTTP/prepare.log" >&2; die "http-prepare failed"; }
    ln -sfn snapshots/h1 "$HTTP/served"
    : > "$HTTP/control"
    command -v nginx >/dev/null || skip "nginx is not installed (scripts/setup test installs nginx-light)"
    nginx_start "$HTTP/served" "$HTTP/nginx" || die "nginx did not start"
    port=$NGINX_PORT
    # (a UART may put a byte of its own before the guest's words: the Pi's
    # mini UART does at each open)
    (tail -n +1 -F "$HTTP/control" 2>/dev/null | while read -r line; do
        [[ ${line%$'\r'} =~ (^|[^a-z])serve\ ([a-z0-9-]+)$ ]] || continue
        name=${BASH_REMATCH[2]}
        [ -d "$HTTP/snapshots/$name" ] || continue
        ln -sfn "snapshots/$name" "$HTTP/served.new" && mv -T "$HTTP/served.new" "$HTTP/served"
        echo "SERVICE: serving $name over HTTP" >&2
    done) &
    HTTP_WATCHER=$!
    # shellcheck disable=SC2034 # the callers pass them to QEMU
    HTTP_NETDEV="user,id=n0,restrict=on,guestfwd=tcp:10.0.2.100:80-tcp:127.0.0.1:$port"
    # shellcheck disable=SC2034,SC2054
    HTTP_QEMU=(-netdev "$HTTP_NETDEV" -device e1000,netdev=n0
        -chardev "file,id=control,path=$HTTP/control" -device isa-serial,chardev=control)
    echo "SERVICE: nginx $(nginx -v 2>&1 | sed 's/.*\///') serving $HTTP/served on 127.0.0.1:$port"
}

http_stop() {
    [ -z "${HTTP_WATCHER:-}" ] || pkill -P "$HTTP_WATCHER" 2>/dev/null || true
    [ -z "${HTTP_WATCHER:-}" ] || kill "$HTTP_WATCHER" 2>/dev/null || true
    nginx_stop
    HTTP_WATCHER=''
}
