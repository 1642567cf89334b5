# Sourced by the benchmarks that put Debian's nginx beside tandrel-server in the same run.
# nginx_start DIR PORT CERT KEY WORKERS GROUPS: runs nginx in the foreground under DIR (its own
# config, prefix, temp folders and access log), HTTPS on 127.0.0.1:PORT with the given
# certificate, WORKERS worker processes, TLS 1.2/1.3 with the server's cipher list and these key
# exchange groups, session tickets on; /get_config answers DIR/get_config.json and /dav/ is a
# WebDAV folder (PUT) that GET reads back. Sets nginx_pid; nginx_stop ends it.
# cpu_ticks PID: user + system clock ticks of the process and its children so far.

nginx_start() {
  local dir="$1" port="$2" cert="$3" key="$4" workers="$5" groups="$6"
  command -v nginx >/dev/null || { echo "nginx is missing (scripts/install-deps)" >&2; return 1; }
  mkdir -p "$dir/dav" "$dir/body" "$dir/tmp"
  [ -f "$dir/get_config.json" ] || echo '{}' >"$dir/get_config.json"
  local user_line=""
  # Workers run as nobody under root; the WebDAV folder must stay theirs to write.
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
$user_line
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 15s;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE+AESGCM:ECDHE+CHACHA20;
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve $groups;
    ssl_session_tickets on;
    location = /get_config {
      default_type application/json;
      alias $dir/get_config.json;
    }
    location /dav/ {
      root $dir;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$port/get_config" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$dir/error.log" >&2; return 1; }
    sleep 0.05
  done
  echo "nginx did not start" >&2
  cat "$dir/error.log" >&2
  return 1
}

nginx_stop() {
  [ -n "${nginx_pid:-}" ] || return 0
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

cpu_ticks() {
  local pid="$1" total=0 p
  for p in "$pid" $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    # Fields 14 and 15 after the command name, which may hold spaces inside its parentheses.
    total=$(( total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}') ))
  done
  echo "$total"
}
