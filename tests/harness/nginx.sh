# shellcheck shell=bash
# Sourced: Debian's nginx as a child of the calling shell, with its own
# configuration, logs and temporary files in a directory of the run's
# (never the host's nginx service), serving one directory on 127.0.0.1 on
# a free port. The tests' boards reach their apt repository through it.
#
# nginx_start ROOT DIR [DIRECTIVE...]  serves ROOT (a link may be switched
#                       under it) from DIR/nginx.conf; each DIRECTIVE is
#                       added to the server block. Sets NGINX_PORT and
#                       NGINX_PID; returns 1 (nginx's error log on stderr)
#                       if nginx cannot be started
# nginx_stop            ends it
#
# By default nginx here ignores If-Modified-Since and sends no ETag: a
# caller that switches the served directory between snapshots made apart
# (two repositories, each from its own publish-repo) can serve, under one
# name, two files written in the same second, which If-Modified-Since
# would call unchanged. A repository that publish-repo changes in place
# never does (a file it replaces gets a later time), so the checks of one
# live repository answer conditional requests as every real server does:
# nginx_start ROOT DIR "${NGINX_CONDITIONAL[@]}".
# shellcheck disable=SC2034 # the callers use it
NGINX_CONDITIONAL=('if_modified_since exact;' 'etag on;')

nginx_start() {
    local root=$1 dir=$2 port _ up
    shift 2
    mkdir -p "$dir/logs"
    NGINX_PID=''
    for _ in 1 2 3 4 5; do
        port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        # QEMU's guestfwd makes one connection, at its start, for every
        # request of a guest and never connects again, so nginx keeps a
        # connection open however long its client is silent. The workers
        # run as the caller: the files may lie below a home directory (a
        # clone in /root) that nobody else may pass through.
        cat >"$dir/nginx.conf" <<CONF
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
user $(id -un) $(id -gn);
worker_processes 1;
events { worker_connections 64; }
http {
    access_log $dir/logs/access.log;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    default_type application/octet-stream;
    # (NGINX_CONDITIONAL, in the server block, turns both on)
    if_modified_since off;
    etag off;
    client_header_timeout 3600s;
    keepalive_timeout 3600s;
    send_timeout 3600s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        root $root;
$(for directive in "$@"; do echo "        $directive"; done)
    }
}
CONF
        nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" -g 'daemon off;' &
        NGINX_PID=$!
        up=0
        for _ in $(seq 50); do
            kill -0 "$NGINX_PID" 2>/dev/null || break
            if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
            sleep 0.1
        done
        # shellcheck disable=SC2034 # the caller reads it
        [ $up = 0 ] || { NGINX_PORT=$port; return 0; }
        kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true
        NGINX_PID=''
    done
    cat "$dir/logs/error.log" >&2
    return 1
}

nginx_stop() {
    [ -z "${NGINX_PID:-}" ] || { kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true; }
    NGINX_PID=''
}
