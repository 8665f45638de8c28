# shellcheck shell=bash
# Sourced by run.sh: the service guest's apt repository over HTTP. nginx,
# started here as a child with its own configuration and prefix in the
# run's work directory (never the host's nginx service), listens on
# 127.0.0.1 on a free port and serves SNAPSHOTS/<name> (http-prepare)
# through the link "served"; the guest reaches it only as
# http://10.0.2.100/, by QEMU's guestfwd on a netdev with restrict=on, so
# it can reach no other address. The guest asks for a snapshot by writing
# "serve NAME" to its second serial port (a file here), which a watcher
# turns into an atomic switch of the link.
#
# http_start WORK DEB...  prepares the snapshots, starts nginx and the
#                         watcher; sets HTTP_QEMU (QEMU's arguments)
# http_stop               ends both (run.sh's exit trap)

http_start() {
    local work=$1 port _
    shift
    HTTP=$work/http
    mkdir -p "$HTTP/nginx/logs"
    "$HERE/http-prepare" "$HTTP/snapshots" "$@" > "$HTTP/prepare.log" 2>&1 ||
        { cat "$HTTP/prepare.log" >&2; die "http-prepare failed"; }
    ln -sfn snapshots/h1 "$HTTP/served"
    : > "$HTTP/control"
    command -v nginx >/dev/null || skip "nginx is not installed (scripts/setup test installs nginx-light)"
    for _ in 1 2 3 4 5; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        # One connection from QEMU, made at its start, carries every
        # request of the guest (guestfwd's chardev, which never connects
        # again), so nginx keeps it open however long the guest is silent.
        cat > "$HTTP/nginx/nginx.conf" <<EOF
pid $HTTP/nginx/nginx.pid;
error_log $HTTP/nginx/logs/error.log;
user nobody nogroup;
worker_processes 1;
events { worker_connections 64; }
http {
    access_log $HTTP/nginx/logs/access.log;
    client_body_temp_path $HTTP/nginx/body;
    proxy_temp_path $HTTP/nginx/proxy;
    fastcgi_temp_path $HTTP/nginx/fastcgi;
    uwsgi_temp_path $HTTP/nginx/uwsgi;
    scgi_temp_path $HTTP/nginx/scgi;
    default_type application/octet-stream;
    # Snapshots made within a second share modification times: apt's
    # If-Modified-Since must not make a switched snapshot look unchanged.
    if_modified_since off;
    etag off;
    client_header_timeout 3600s;
    keepalive_timeout 3600s;
    send_timeout 3600s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        root $HTTP/served;
    }
}
EOF
        nginx -p "$HTTP/nginx" -c "$HTTP/nginx/nginx.conf" -e "$HTTP/nginx/logs/error.log" -g 'daemon off;' &
        HTTP_NGINX=$!
        local up=0
        for _ in $(seq 50); do
            kill -0 $HTTP_NGINX 2>/dev/null || break
            if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
            sleep 0.1
        done
        [ $up = 0 ] || break
        kill $HTTP_NGINX 2>/dev/null; wait $HTTP_NGINX 2>/dev/null || true
        HTTP_NGINX=
    done
    [ -n "${HTTP_NGINX:-}" ] || { cat "$HTTP/nginx/logs/error.log" >&2; die "nginx did not start"; }
    (tail -n +1 -F "$HTTP/control" 2>/dev/null | while read -r verb name; do
        name=${name%$'\r'}
        [ "$verb" = serve ] && [[ $name =~ ^[a-z0-9-]+$ ]] && [ -d "$HTTP/snapshots/$name" ] || continue
        ln -sfn "snapshots/$name" "$HTTP/served.new" && mv -T "$HTTP/served.new" "$HTTP/served"
        echo "SERVICE: serving $name over HTTP" >&2
    done) &
    HTTP_WATCHER=$!
    # shellcheck disable=SC2034,SC2054 # run.sh passes it to QEMU
    HTTP_QEMU=(-netdev "user,id=n0,restrict=on,guestfwd=tcp:10.0.2.100:80-tcp:127.0.0.1:$port"
        -device e1000,netdev=n0
        -chardev "file,id=control,path=$HTTP/control" -device isa-serial,chardev=control)
    echo "SERVICE: nginx $(nginx -v 2>&1 | sed 's/.*\///') serving $HTTP/served on 127.0.0.1:$port"
}

http_stop() {
    [ -z "${HTTP_WATCHER:-}" ] || pkill -P "$HTTP_WATCHER" 2>/dev/null || true
    [ -z "${HTTP_WATCHER:-}" ] || kill "$HTTP_WATCHER" 2>/dev/null || true
    [ -z "${HTTP_NGINX:-}" ] || { kill "$HTTP_NGINX" 2>/dev/null; wait "$HTTP_NGINX" 2>/dev/null || true; }
    HTTP_WATCHER='' HTTP_NGINX=''
}
