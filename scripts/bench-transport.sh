#!/usr/bin/env bash
# Transport benchmark: corvanlink's HTTP server answering 204 with no body, against nginx
# configured to `return 204`, in one run on this machine: the same TLS 1.3 certificate, the same
# h2load settings and the same number of threads (our I/O and worker threads, nginx's worker
# processes). Reports requests per second and server CPU seconds per request for HTTP/2 and
# HTTP/1.1, and resident memory per idle TLS connection with 1000 connections open.
#
#   scripts/bench-transport.sh            # defaults below
#   THREADS=1 REQUESTS=200000 CONNS=32 STREAMS=32 scripts/bench-transport.sh
#
# nginx is installed with apt when it is missing; nothing else is downloaded.
set -euo pipefail
cd "$(dirname "$0")/.."

THREADS="${THREADS:-1}"
REQUESTS="${REQUESTS:-200000}"
CONNS="${CONNS:-32}"
STREAMS="${STREAMS:-32}"
IDLE_CONNS="${IDLE_CONNS:-1000}"
CLIENT_THREADS="${CLIENT_THREADS:-1}"

bash scripts/setup.sh
if ! command -v nginx >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "bench: installing nginx" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release --target corvanlink-bench-transport-server corvanlink-bench-idle-conns >/dev/null
bin=build/release/bin
ulimit -n 16384

work="$(mktemp -d /tmp/corvanlink-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" \
  >/dev/null 2>&1

# A port nobody listens on now.
free_port() {
  local used port
  used="$(ss -Htln | awk '{print $4}' | sed 's/.*://')"
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! grep -qx "$port" <<<"$used"; then echo "$port"; return; fi
  done
}

# Clock ticks of user plus system time of a process and its direct children.
cpu_ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    # Fields 14 and 15 of /proc/PID/stat, after the parenthesised command name.
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# Resident kilobytes of a process and its direct children.
rss_kb() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}

hz="$(getconf CLK_TCK)"

# run_load NAME PID URL PROTO -> "rps cpu_us_per_request"
run_load() {
  local pid="$1" url="$2" proto="$3" args=()
  if [ "$proto" = "h1" ]; then args=(--h1 -m 1); else args=(-m "$STREAMS"); fi
  h2load -n $((REQUESTS / 10)) -c "$CONNS" -t "$CLIENT_THREADS" "${args[@]}" "$url" >/dev/null
  local before after out rps done_requests
  before="$(cpu_ticks "$pid")"
  out="$(h2load -n "$REQUESTS" -c "$CONNS" -t "$CLIENT_THREADS" "${args[@]}" "$url")"
  after="$(cpu_ticks "$pid")"
  rps="$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")"
  done_requests="$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<<"$out")"
  if [ "$done_requests" != "$REQUESTS" ]; then
    echo "bench: only $done_requests of $REQUESTS requests succeeded against $url" >&2
    echo "$out" >&2
    exit 1
  fi
  awk -v r="$rps" -v t=$((after - before)) -v hz="$hz" -v n="$REQUESTS" \
    'BEGIN { printf "%.0f %.2f\n", r, t / hz / n * 1e6 }'
}

# idle_memory PID ADDR ALPN -> kilobytes per idle connection
idle_memory() {
  local pid="$1" addr="$2" alpn="$3" before after holder
  local fifo="$work/hold-${alpn//\//_}-$pid"
  before="$(rss_kb "$pid")"
  mkfifo "$fifo"
  : >"$work/idle.out"
  "$bin/corvanlink-bench-idle-conns" "$addr" "$IDLE_CONNS" "$alpn" <"$fifo" >"$work/idle.out" &
  holder=$!
  exec 9>"$fifo"
  for _ in $(seq 200); do
    if grep -q '^open' "$work/idle.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  sleep 1
  after="$(rss_kb "$pid")"
  exec 9>&-
  wait "$holder" || true
  awk -v a="$after" -v b="$before" -v n="$IDLE_CONNS" 'BEGIN { printf "%.1f\n", (a - b) / n }'
}

start_ours() {
  : >"$work/ours.out"
  BENCH_IO_THREADS="$THREADS" BENCH_WORKER_THREADS="$THREADS" BENCH_MAX_STREAMS=128 \
    BENCH_READ_HEADER_TIMEOUT_MS=60000 \
    "$bin/corvanlink-bench-transport-server" 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" \
    >"$work/ours.out" 2>"$work/ours.err" &
  ours=$!
  pids+=("$ours")
  for _ in $(seq 100); do
    if grep -q '^listening' "$work/ours.out"; then break; fi
    sleep 0.05
  done
  ours_addr="$(awk '/^listening/ {print $2}' "$work/ours.out")"
}

start_nginx() {
  nginx_port="$(free_port)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
worker_processes $THREADS;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_header_timeout 60s;
  http2_max_concurrent_streams 128;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    location / { return 204; }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    if ss -Htln | awk '{print $4}' | grep -qx "127.0.0.1:$nginx_port"; then break; fi
    sleep 0.05
  done
}

stop() {
  kill "$1"
  wait "$1" 2>/dev/null || true
}

# Throughput and CPU: one instance of each server for all four runs.
start_ours
start_nginx
read -r o2_rps o2_cpu < <(run_load "$ours" "https://$ours_addr/" h2)
read -r n2_rps n2_cpu < <(run_load "$nginx_pid" "https://127.0.0.1:$nginx_port/" h2)
read -r o1_rps o1_cpu < <(run_load "$ours" "https://$ours_addr/" h1)
read -r n1_rps n1_cpu < <(run_load "$nginx_pid" "https://127.0.0.1:$nginx_port/" h1)
stop "$ours"
stop "$nginx_pid"

# Idle memory: a fresh server for every measurement, so memory freed by an earlier one does not
# hide what the next costs.
for alpn in http/1.1 h2; do
  start_ours
  mem="$(idle_memory "$ours" "$ours_addr" "$alpn")"
  stop "$ours"
  start_nginx
  nmem="$(idle_memory "$nginx_pid" "127.0.0.1:$nginx_port" "$alpn")"
  stop "$nginx_pid"
  if [ "$alpn" = h2 ]; then o_mem2="$mem"; n_mem2="$nmem"; else o_mem1="$mem"; n_mem1="$nmem"; fi
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<REPORT
Transport benchmark, $(date -u +%Y-%m-%d), $(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1))
threads=$THREADS requests=$REQUESTS connections=$CONNS streams=$STREAMS h2load threads=$CLIENT_THREADS, $(nginx -v 2>&1)

| protocol | server | requests/s | server CPU µs/request | rps vs nginx | CPU vs nginx |
|---|---|---:|---:|---:|---:|
| HTTP/2 | corvanlink | $o2_rps | $o2_cpu | $(ratio "$o2_rps" "$n2_rps") | $(ratio "$o2_cpu" "$n2_cpu") |
| HTTP/2 | nginx | $n2_rps | $n2_cpu | 1.00 | 1.00 |
| HTTP/1.1 | corvanlink | $o1_rps | $o1_cpu | $(ratio "$o1_rps" "$n1_rps") | $(ratio "$o1_cpu" "$n1_cpu") |
| HTTP/1.1 | nginx | $n1_rps | $n1_cpu | 1.00 | 1.00 |

| idle TLS connections ($IDLE_CONNS) | corvanlink KiB/connection | nginx KiB/connection |
|---|---:|---:|
| HTTP/1.1 (no request yet) | $o_mem1 | $n_mem1 |
| HTTP/2 (preface and SETTINGS sent) | $o_mem2 | $n_mem2 |
REPORT
