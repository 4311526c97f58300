# Sourced by the side-by-side benchmarks: a throw-away folder and nginx on a free
# loopback port serving $WORK/www, both gone when the script exits.
#   source bench/nginx.sh; start_nginx 'http-level directives' 'server-level directives'
# sets WORK (at once), then PORT and URL (http://127.0.0.1:PORT).
WORK="$(mktemp -d)"
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/tmp"

start_nginx() {
  [ -x /usr/sbin/nginx ] || { echo "missing nginx (scripts/deps)" >&2; exit 1; }
  PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  URL="http://127.0.0.1:$PORT"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$WORK/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $WORK/nginx.pid;
events { worker_connections 64; }
http {
  $1
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy; fastcgi_temp_path $WORK/tmp/fcgi;
  uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  server { listen 127.0.0.1:$PORT; root $WORK/www; $2 }
}
CONF
  /usr/sbin/nginx -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return; sleep 0.05; done
  echo "nginx did not start" >&2; exit 1
}
