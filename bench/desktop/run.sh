#!/bin/sh
# Requests per second and p99 latency of the desktop service's routes under a loopback load
# generator (wrk), 64 concurrent connections. Build with -DCMAKE_BUILD_TYPE=RelWithDebInfo first;
# usage: bench/desktop/run.sh <build dir> [seconds]
set -eu
build=${1:?usage: run.sh <build dir> [seconds]}
seconds=${2:-10}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/qel-desktop-bench-XXXXXX)
chmod 700 "$work"
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/assets" "$work/state"
chmod 700 "$work/state"
echo '<!doctype html><title>QEL</title>' > "$work/assets/index.html"
# A monitor whose snapshot is of a realistic size: 400 processes.
cat > "$work/monitor" <<'MONITOR'
#!/usr/bin/env python3
import json, time
processes = [{"pid": i, "ppid": 1, "cpu": 0.5, "resident": 1 << 20, "name": "process-%d" % i}
             for i in range(2, 402)]
print(json.dumps({"at": time.time(), "processes": processes}, separators=(",", ":")), flush=True)
time.sleep(100000)
MONITOR
chmod 700 "$work/monitor"
# The session host's health check only has to succeed.
session_binary="$bin/qel-terminal"
if ! "$session_binary" --state-dir "$work/state" list >/dev/null 2>&1; then
  printf '#!/bin/sh\nexit 0\n' > "$work/session-host"
  chmod 700 "$work/session-host"
  session_binary="$work/session-host"
fi

"$bin/qel-terminal-desktop" --assets "$work/assets" --session-binary "$session_binary" \
  --state-dir "$work/state" --resource-binary "$work/monitor" > "$work/line" 2>"$work/err" &
service_pid=$!
for _ in $(seq 300); do [ -s "$work/line" ] && break; sleep 0.1; done
line=$(head -n 1 "$work/line")
[ -n "$line" ] || { echo "the service printed no address line" >&2; exit 1; }
url=${line%%/#*}
capability=${line#*/#}
sleep 0.5  # the monitor's first snapshot

measure() {  # <label> <path> [wrk options...]
  label=$1; path=$2; shift 2
  wrk -t 4 -c 64 -d "${seconds}s" --latency -H "Authorization: Bearer $capability" "$@" \
    "$url$path" > "$work/wrk.out"
  rps=$(awk '/^Requests\/sec/ {print $2}' "$work/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out")
  bytes=$(curl -s -H "Authorization: Bearer $capability" "$url$path" | wc -c)
  printf '%-28s %10s req/s   p99 %8s   (%s bytes per reply)\n' "$label" "$rps" "$p99" "$bytes"
}

echo "qel-terminal-desktop, 64 connections, ${seconds}s each, $(nproc) cores"
measure "GET /api/resources" /api/resources
# Further routes measure here the same way (the session status round trip).
