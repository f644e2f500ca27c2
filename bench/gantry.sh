#!/usr/bin/env bash
# gantry's figures: GET /api/bouncers with 10 bouncers over 64 connections
# (wrk), beside nginx serving the same document from a file with as many
# workers as gantry has threads; GET /api/bouncers/{name} on a bouncer with
# 10,000 users; the watcher's check of a bouncer with 10 million messages.
#   bench/gantry.sh GANTRY PSQL_PORT RESULTS_DIR [--quick]
# The PostgreSQL server on 127.0.0.1:PSQL_PORT trusts user postgres.
set -euo pipefail
gantry=$1 port=$2 results=$3
quick=0
[ "${4:-}" = "--quick" ] && quick=1
cd "$(dirname "$0")/.."

threads=${GANTRY_BENCH_THREADS:-4}
duration=10s
messages=10000000
if [ $quick -eq 1 ]; then duration=3s; messages=200000; fi

tmp=$(mktemp -d /tmp/gantry-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

psql_to() { psql -X -q -v ON_ERROR_STOP=1 "host=127.0.0.1 port=$port user=postgres dbname=$1" "${@:2}"; }
free_port() {
  local p
  for p in $(seq "$1" $(( $1 + 200 ))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  exit 1
}

echo "gantry bench: databases" >&2
psql_to postgres -c "DROP DATABASE IF EXISTS gantry_t" -c "CREATE DATABASE gantry_t"
psql_to gantry_t -f scripts/soju-schema.sql
psql_to gantry_t -f scripts/demo-data.sql >/dev/null
for i in $(seq 1 10); do
  psql_to postgres -c "DROP DATABASE IF EXISTS gantry_b$i" -c "CREATE DATABASE gantry_b$i TEMPLATE gantry_t"
done
psql_to postgres -c "DROP DATABASE IF EXISTS gantry_users" -c "CREATE DATABASE gantry_users TEMPLATE gantry_t"
psql_to gantry_users -c "
INSERT INTO \"User\" (username) SELECT 'user' || lpad(g::text, 5, '0') FROM generate_series(1, 10000) g;
INSERT INTO \"Network\" (\"user\", name, addr) SELECT id, 'net', 'ircs://irc.example.org' FROM \"User\";
INSERT INTO \"Channel\" (network, name) SELECT n.id, c FROM \"Network\" n, unnest(ARRAY['#a','#b','#c']) c;
INSERT INTO \"MessageTarget\" (network, target) SELECT id, '#a' FROM \"Network\";
INSERT INTO \"Message\" (target, raw, time, sender) SELECT t.id, 'PRIVMSG #a :hi', now(), 'x'
  FROM \"MessageTarget\" t, generate_series(1, 10);
ANALYZE;"
psql_to postgres -c "DROP DATABASE IF EXISTS gantry_history" -c "CREATE DATABASE gantry_history TEMPLATE gantry_t"
echo "gantry bench: $messages messages" >&2
psql_to gantry_history -c "
INSERT INTO \"Message\" (target, raw, time, sender)
  SELECT (SELECT min(id) FROM \"MessageTarget\"), 'PRIVMSG #a :message ' || g, now(), 'x'
  FROM generate_series(1, $messages) g;
ANALYZE \"Message\";"

token=bench-token-$RANDOM$RANDOM
hash=$(printf '%s\n' "$token" | "$gantry" hash-password)
gport=$(free_port 18080)
# write_config FILE PORT NAME=DATABASE...
write_config() {
  local file=$1 listen=$2; shift 2
  {
    echo "listen = \"127.0.0.1:$listen\""
    echo "[http]"
    echo "threads = $threads"
    echo "[watcher]"
    echo "interval = \"2s\""
    echo "timeout = \"30s\""
    echo "[[api_tokens]]"
    echo "name = \"bench\""
    echo "token_hash = \"$hash\""
    for b in "$@"; do
      echo "[[bouncers]]"
      echo "name = \"${b%%=*}\""
      echo "database = \"host=127.0.0.1 port=$port user=postgres dbname=${b#*=}\""
    done
  } >"$file"
}
ten_bouncers=()
for i in $(seq 1 10); do ten_bouncers+=("b$i=gantry_b$i"); done
write_config "$tmp/gantry.toml" "$gport" users=gantry_users history=gantry_history
write_config "$tmp/ten.toml" $(( gport + 1 )) "${ten_bouncers[@]}"
"$gantry" serve --config "$tmp/gantry.toml" >"$tmp/gantry.out" 2>"$tmp/gantry.err" &
pids+=($!)
for _ in $(seq 1 100); do grep -qs listening "$tmp/gantry.out" && break; sleep 0.1; done
auth="Authorization: Bearer $token"
base=http://127.0.0.1:$gport
# Until every bouncer has been checked once.
for _ in $(seq 1 300); do
  if curl -sf -H "$auth" "$base/api/bouncers" | python3 -c '
import json, sys
d = json.load(sys.stdin)
sys.exit(0 if all(b["database"]["checked_at"] for b in d["bouncers"]) else 1)'; then break; fi
  sleep 0.2
done

# Ten bouncers: gantry's own document, and the same bytes from nginx.
ten_config=$tmp/ten.toml
"$gantry" serve --config "$ten_config" >"$tmp/ten.out" 2>"$tmp/ten.err" &
pids+=($!)
ten=http://127.0.0.1:$(( gport + 1 ))
for _ in $(seq 1 100); do grep -qs listening "$tmp/ten.out" && break; sleep 0.1; done
for _ in $(seq 1 300); do
  if curl -sf -H "$auth" "$ten/api/bouncers" | python3 -c '
import json, sys
d = json.load(sys.stdin)
sys.exit(0 if all(b["database"]["checked_at"] for b in d["bouncers"]) else 1)'; then break; fi
  sleep 0.2
done
curl -sf -H "$auth" "$ten/api/bouncers" >"$tmp/bouncers.json"
count=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["bouncers"]))' "$tmp/bouncers.json")

nport=$(free_port $(( gport + 10 )))
mkdir -p "$tmp/www/api"
cp "$tmp/bouncers.json" "$tmp/www/api/bouncers"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $threads;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" -g 'daemon off;' &
pids+=($!)
sleep 0.5

run_wrk() {  # name url [header]
  local name=$1 url=$2; shift 2
  wrk -t 4 -c 64 -d "$duration" --latency "$@" "$url" >"$tmp/$name.wrk"
  local rps p99
  rps=$(awk '/Requests\/sec/ { print $2 }' "$tmp/$name.wrk")
  p99=$(awk '$1 == "99%" { print $2 }' "$tmp/$name.wrk")
  cp "$tmp/$name.wrk" "$results/gantry-$name.wrk"
  echo "$rps $p99"
}

read -r g_rps g_p99 < <(run_wrk gantry "$ten/api/bouncers" -H "$auth")
read -r n_rps n_p99 < <(run_wrk nginx "http://127.0.0.1:$nport/api/bouncers")
read -r d_rps d_p99 < <(run_wrk details "$base/api/bouncers/users?limit=100&after=user05000" -H "$auth")
read -r u_rps u_p99 < <(run_wrk details-last "$base/api/bouncers/users?limit=1000&after=user09000" -H "$auth")

check_ms=$(curl -sf -H "$auth" "$base/api/bouncers" | python3 -c '
import json, sys
for b in json.load(sys.stdin)["bouncers"]:
    if b["name"] == "history":
        print("%.1f ms, messages %s" % (b["database"]["latency_ms"], b["counts"]["messages"]))')
# What a check would cost if it counted "Message" exactly.
count_start=$(date +%s.%N)
psql_to gantry_history -c 'SELECT count(*) FROM "Message"' >/dev/null
exact_ms=$(python3 -c "import time; print('%.0f' % ((time.time() - $count_start) * 1000))")
ratio=$(python3 -c "print('%.2f' % ($g_rps / $n_rps))")

cat <<REPORT
## gantry

$count bouncers, $(wc -c <"$tmp/bouncers.json") bytes of JSON; wrk -t 4 -c 64 -d $duration; gantry with
$threads threads, nginx with $threads workers, both on this machine.

| request | requests/s | p99 latency |
|---|---:|---:|
| gantry GET /api/bouncers (10 bouncers) | $g_rps | $g_p99 |
| nginx, the same document from a file | $n_rps | $n_p99 |
| gantry GET /api/bouncers/users?limit=100 (10,000 users, page after user05000) | $d_rps | $d_p99 |
| gantry GET /api/bouncers/users?limit=1000 (the last page of 1000) | $u_rps | $u_p99 |

gantry / nginx: $ratio.

The watcher's check of a bouncer with $messages messages (a session and the counts statement): $check_ms;
an exact count(*) of its "Message" table (psql, the session included): $exact_ms ms.
REPORT
