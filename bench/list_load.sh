#!/usr/bin/env bash
# List requests under load: identity, Accept-Encoding "gzip, br", and a
# matching If-None-Match, against bench_list_server and beside it nginx
# serving the same bytes the way it can (gzip_static with a precompressed
# file, etag on; Debian's nginx has no brotli module).
#
#   bench/list_load.sh [build folder] [seconds per run] [connections]
#
# Prints, per server and case: requests per second, body bytes per answer
# and the status. Needs wrk and curl; nginx is skipped when it is missing.
set -euo pipefail

build=${1:-build}
seconds=${2:-5}
connections=${3:-32}
# Ports that were free a moment ago; other programs on this machine may hold fixed ones.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)
# Server and load generator on CPUs of their own, so they do not fight.
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-7}

cmake --build "$build" --target bench_list_server >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until `url` answers, and fails if process `pid` has ended meanwhile
# (it could not listen, and something else answers on that port).
wait_for() {
  local url=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { echo "the server for $url ended" >&2; return 1; }
    curl -fs -o /dev/null "$url" && return 0
    sleep 0.05
  done
  echo "no answer from $url" >&2
  return 1
}

NO_COLOR=1 LOG_LEVEL=warn taskset -c "$server_cpus" "$build/bin/bench_list_server" "$ours" \
  2>"$work/ours.log" &
pids+=($!)
wait_for "http://127.0.0.1:$ours/api/v1/topics" "$!"

# One run: prints "req/s  bytes/answer  status" for a URL and extra headers.
run() {
  local url=$1
  shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  local size status
  size=$(curl -s -o /dev/null -w '%{size_download}' "${args[@]}" "$url")
  status=$(curl -s -o /dev/null -w '%{http_code}' "${args[@]}" "$url")
  local rps
  rps=$(taskset -c "$load_cpus" wrk -t2 -c"$connections" -d"${seconds}s" "${args[@]}" "$url" |
    awk '/Requests\/sec/ {print $2}')
  printf '%12s req/s %8s bytes/answer  %s\n' "$rps" "$size" "$status"
}

etag_of() {
  curl -s -D - -o /dev/null "$@" | awk 'tolower($1) == "etag:" {sub(/\r$/, "", $2); print $2}'
}

cases() {
  local url=$1 tag=$2
  printf '  %-28s' "identity"
  run "$url"
  printf '  %-28s' "Accept-Encoding: gzip, br"
  run "$url" "Accept-Encoding: gzip, br"
  printf '  %-28s' "If-None-Match (identity)"
  run "$url" "If-None-Match: $tag"
}

echo "dealfeed (bench_list_server, $connections connections, ${seconds}s a run)"
cases "http://127.0.0.1:$ours/api/v1/topics" "$(etag_of "http://127.0.0.1:$ours/api/v1/topics")"

if ! command -v nginx >/dev/null; then
  echo "nginx: not installed, skipped"
  exit 0
fi
mkdir -p "$work/html"
curl -s "http://127.0.0.1:$ours/api/v1/topics" >"$work/html/topics.json"
curl -s -H 'Accept-Encoding: gzip' "http://127.0.0.1:$ours/api/v1/topics" >"$work/html/topics.json.gz"
workers=$(taskset -c "$server_cpus" nproc)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$theirs;
    location = /api/v1/topics {
      alias $work/html/topics.json;
      default_type application/json;
      gzip_static on;
      gzip_vary on;
      etag on;
    }
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_for "http://127.0.0.1:$theirs/api/v1/topics" "$!"
echo "nginx $(nginx -v 2>&1 | sed 's/.*\///') (gzip_static, etag on, $workers workers)"
cases "http://127.0.0.1:$theirs/api/v1/topics" "$(etag_of "http://127.0.0.1:$theirs/api/v1/topics")"
