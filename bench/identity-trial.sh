#!/usr/bin/env bash
# Connection identity under load, as a user would see it (needs root). Two network namespaces
# of its own joined by a veth pair (10.98.0.1 <-> 10.98.0.2) and a cgroup v2 group of its own:
#   server namespace: danted (10.98.0.2:1081), dnsmasq (10.98.0.2:53, the *.trial.test names),
#                     a keep-alive HTTP server (10.98.0.2:8080) that counts connections by peer,
#                     an HTTPS server (self-signed) on www/cdn/ads/track.trial.test (10.98.0.10-13)
#   client namespace: kestrelvane-ext started as installed (kestrelvane-supervisor, the kept
#                     capabilities; nsenter, so it sees the cgroups), the stand-in application
#                     (RelayLoad app) that loads the profile and writes the extension's log, and the
#                     clients, all moved into the group first: one python3 process and Chromium.
# The profile: python3* to 10.98.0.2:8080 through danted (Proxy); chromium to ads.trial.test and
# track.trial.test on 443 blocked. The python3 process opens and holds KV_TRIAL_HELD (2,000)
# keep-alive connections, then makes the rest of KV_TRIAL_CONNECTIONS (20,000 in all), 100 at a
# time, while headless Chromium loads the page (whose resources include the blocked hosts)
# KV_TRIAL_PAGE_LOADS (20) times, each with a fresh profile folder; at the end every held
# connection is asked once more. Counted per run from the servers and the extension's log:
# flows logged "应用[Unknown]", connections of the Proxy rule that reached the server directly,
# and connections/requests of the blocked names that reached the HTTPS server (all must be 0).
# Runs once with the kernel's notes (the program attached at the trial's group, never the
# machine's root) and once with KV_EXT_IDENTITY_CGROUP=off (/proc alone); KV_TRIAL_PATHS picks
# (bpf proc); KV_TRIAL_KEEP=1 keeps the logs and files. Run pinned, e.g.: taskset -c 0-3 bash bench/identity-trial.sh build-dev
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)  # absolute: the supervisor takes only absolute paths
helper=$root/bench/identity-trial.py
load=$build/bench/RelayLoad
ext=$build/extension/kestrelvane-ext
supervisor=$build/platform/activation/kestrelvane-supervisor
held=${KV_TRIAL_HELD:-2000}
total=${KV_TRIAL_CONNECTIONS:-20000}
page_loads=${KV_TRIAL_PAGE_LOADS:-20}
paths=${KV_TRIAL_PATHS:-bpf proc}
(( total >= held )) || { echo "KV_TRIAL_CONNECTIONS must be at least KV_TRIAL_HELD" >&2; exit 2; }
for tool in "$load" "$ext" "$supervisor"; do [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 2; }; done
for tool in danted dnsmasq chromium openssl nsenter unshare ip python3 timeout; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces, cgroups)" >&2; exit 2; }
cgroup_root=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' /proc/self/mountinfo | head -n1)
[[ -n $cgroup_root ]] || { echo "no cgroup v2 hierarchy mounted" >&2; exit 2; }

client=kvtrial-c-$$
server=kvtrial-s-$$
group=$cgroup_root/kvtrial-$$
tmp=$(mktemp -d)
pids=()
cleanup() {
    trap - EXIT INT TERM HUP
    local pid
    # The supervisors first (they would start the extension again), then whatever else runs in
    # the namespaces or the group.
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in $(ip netns pids "$client" 2>/dev/null) $(ip netns pids "$server" 2>/dev/null) \
        $(cat "$group/cgroup.procs" 2>/dev/null); do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    for _ in $(seq 50); do rmdir "$group" 2>/dev/null && break; sleep 0.1; done
    if [[ ${KV_TRIAL_KEEP:-0} == 1 ]]; then echo "files kept in $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP
mkdir "$group"

# Each held connection takes up to 8 descriptors (client, relay, SOCKS server, HTTP server).
wanted=$(( held * 8 + 8192 ))
if (( $(ulimit -Hn) < wanted )); then ulimit -Hn "$(( wanted < $(cat /proc/sys/fs/nr_open) ? wanted : $(cat /proc/sys/fs/nr_open) ))" 2>/dev/null || true; fi
ulimit -n "$(ulimit -Hn)"

ip netns add "$client"
ip netns add "$server"
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip -n "$client" link add kvt0 type veth peer name kvt1 netns "$server"
ip -n "$client" addr add 10.98.0.1/24 dev kvt0
for address in 10.98.0.2 10.98.0.10 10.98.0.11 10.98.0.12 10.98.0.13; do ip -n "$server" addr add "$address/24" dev kvt1; done
ip -n "$client" link set kvt0 up
ip -n "$server" link set kvt1 up
# 20,000 short connections leave as many TIME_WAIT sockets on each leg: room for them.
for ns in "$client" "$server"; do
    ip netns exec "$ns" sysctl -q -w net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1
done
# Prefixes, not functions: a function run with & is a subshell, and $! would be the subshell.
in_client=(nsenter --net="/run/netns/$client")
in_server=(ip netns exec "$server")
# A client: moved into the trial's group first, so the connect-time program sees it.
in_group=(bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" nsenter --net="/run/netns/$client")

wait_for() {  # file pattern seconds
    local until=$(( SECONDS + $3 ))
    while (( SECONDS < until )); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for '$2' in $1: $(tail -n 5 "$1" 2>/dev/null)" >&2
    exit 1
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=trial.test -addext "subjectAltName=DNS:*.trial.test" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
cat >"$tmp/danted.conf" <<'CONF'
logoutput: /dev/null
internal: 10.98.0.2 port = 1081
external: 10.98.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
echo "nameserver 10.98.0.2" >"$tmp/resolv.conf"
"${in_server[@]}" danted -f "$tmp/danted.conf" -p "$tmp/danted.pid" -N 4 >/dev/null 2>&1 & pids+=($!)
"${in_server[@]}" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --listen-address=10.98.0.2 \
    --bind-interfaces --pid-file="$tmp/dnsmasq.pid" --local-ttl=60 \
    --address=/www.trial.test/10.98.0.10 --address=/ads.trial.test/10.98.0.11 \
    --address=/cdn.trial.test/10.98.0.12 --address=/track.trial.test/10.98.0.13 >/dev/null 2>&1 & pids+=($!)

ask_supervisor() {  # run-dir command
    python3 - "$1/supervisor.sock" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(45)
s.connect(sys.argv[1])
s.sendall(b'{"command":"%s"}\n' % sys.argv[2].encode())
print(s.makefile(encoding="utf-8").readline().strip())
PY
}

cat >"$tmp/profile.ppx" <<'XML'
<ProxyProfile><ProxyList><Proxy><id>danted</id><type>SOCKS5</type><Options/><Port>1081</Port><Address>10.98.0.2</Address></Proxy></ProxyList><RuleList>
<Rule><enabled>true</enabled><Name>python through danted</Name><Applications>python3*</Applications><Action><type>Proxy</type>danted</Action><Ports>8080</Ports><Targets>10.98.0.2</Targets></Rule>
<Rule><enabled>true</enabled><Name>no ads for chromium</Name><Applications>chromium</Applications><Action><type>Block</type></Action><Ports>443</Ports><Targets>ads.trial.test;track.trial.test</Targets></Rule>
</RuleList></ProxyProfile>
XML

# One page load: a fresh profile folder, the namespace's own resolver (a private mount of
# resolv.conf), nothing in the background. Prints 1 when the page's own text came back.
load_page() {  # output-file
    local data
    data=$(mktemp -d "$tmp/chromium.XXXXXX")
    "${in_group[@]}" unshare -m --propagation private bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$tmp/resolv.conf" \
        timeout 60 chromium --headless=new --no-sandbox --user-data-dir="$data" --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync --no-default-browser-check \
        --disable-extensions --ignore-certificate-errors \
        --dump-dom "https://www.trial.test/?n=$(basename "$1")" >"$1" 2>>"$tmp/chromium.err" || true
    rm -rf "$data"
    grep -q page-loaded "$1" && echo 1 || echo 0
}

rows=$tmp/rows
: >"$rows"
trial() {  # path
    local path=$1 run=$tmp/run-$1 log=$tmp/ext-$1.log started=$SECONDS
    local identity=$group supervisor_pid app_pid load_pid http_pid https_pid chromium_pid status
    [[ $path == proc ]] && identity=off
    mkdir -m 700 "$run"
    : >"$tmp/https-$path.log"
    "${in_server[@]}" python3 "$helper" http 10.98.0.2 8080 "$tmp/http-$path.json" >"$tmp/http-$path.out" 2>&1 & http_pid=$!
    "${in_server[@]}" python3 "$helper" https 443 "$tmp/cert.pem" "$tmp/key.pem" "$tmp/https-$path.log" >"$tmp/https-$path.out" 2>&1 &
    https_pid=$!
    wait_for "$tmp/http-$path.out" listening 60
    wait_for "$tmp/https-$path.out" listening 60

    "${in_client[@]}" env KESTRELVANE_APP_PROGRAM="$(realpath "$load")" KV_EXT_IDENTITY_CGROUP="$identity" \
        KV_EXT_LOG_QUEUE_CAPACITY=4000000 "$supervisor" --foreground --run-dir "$run" --extension "$ext" --app-user 0 \
        >"$tmp/supervisor-$path.out" 2>&1 & supervisor_pid=$!
    pids+=("$supervisor_pid")
    for _ in $(seq 100); do [[ -S $run/supervisor.sock ]] && break; sleep 0.05; done
    [[ -S $run/supervisor.sock ]] || { echo "the supervisor did not start: $(cat "$tmp/supervisor-$path.out")" >&2; exit 1; }
    ask_supervisor "$run" awaitReady >/dev/null
    status=$(ask_supervisor "$run" status | python3 -c 'import json, sys; print(json.load(sys.stdin).get("extensionStatus"))')
    echo "== $path: $status" >&2

    mkfifo "$run/app.in" "$run/load.in"
    "${in_client[@]}" env KV_BENCH_LOG_FILE="$log" "$load" app "$run" "$tmp/profile.ppx" <"$run/app.in" >"$run/app.out" 2>&1 &
    app_pid=$!
    exec 4>"$run/app.in"
    wait_for "$run/app.out" started 20

    "${in_group[@]}" python3 "$helper" load 10.98.0.2 8080 "$held" "$(( total - held ))" 100 <"$run/load.in" >"$run/load.out" 2>&1 &
    load_pid=$!
    exec 5>"$run/load.in"
    wait_for "$run/load.out" '^held' 300
    echo "   $(grep '^held' "$run/load.out") (held ok, failed)" >&2
    (for i in $(seq "$page_loads"); do load_page "$run/page-$i.html"; done >"$run/pages") & chromium_pid=$!
    echo go >&5
    wait_for "$run/load.out" '^short' 900
    echo "   $(grep '^short' "$run/load.out") (short ok, failed)" >&2
    wait "$chromium_pid" || true
    exec 5>&-
    wait_for "$run/load.out" '^still' 120
    wait "$load_pid" || true
    exec 4>&-
    wait "$app_pid" || true
    kill "$supervisor_pid" 2>/dev/null || true  # stops the extension
    wait "$supervisor_pid" 2>/dev/null || true
    kill "$http_pid" "$https_pid" 2>/dev/null || true
    wait "$http_pid" "$https_pid" 2>/dev/null || true

    python3 - "$path" "$status" "$run" "$log" "$tmp/http-$path.json" "$tmp/https-$path.log" "$(( SECONDS - started ))" \
        >>"$rows" <<'PY'
import json, re, sys
path, status, run, log, http, https, seconds = sys.argv[1:]
lines = open(log, encoding="utf-8", errors="replace").read().splitlines()
new_flows = [l for l in lines if "处理新的流量" in l]
unknown = sum("应用[Unknown]" in l for l in lines)
dropped = sum(int(m.group(1)) for l in lines for m in [re.search(r"已丢弃 (\d+) 条日志记录", l)] if m)
peers = json.load(open(http))["peers"]
https_lines = open(https).read().splitlines()
blocked_accepts = sum(l in ("accept 10.98.0.11", "accept 10.98.0.13") for l in https_lines)
blocked_gets = sum(l.startswith(("get ads.trial.test", "get track.trial.test")) for l in https_lines)
cdn_gets = sum(l.startswith("get cdn.trial.test") for l in https_lines)
load = dict((l.split()[0], l.split()[1:]) for l in open(run + "/load.out").read().splitlines() if l.split())
pages = open(run + "/pages").read().split()
print(json.dumps({
    "path": path, "status": status, "seconds": int(seconds),
    "held": "/".join(load.get("held", ["?", "?"])), "short": "/".join(load.get("short", ["?", "?"])),
    "still": "/".join(load.get("still", ["?", "?"])),
    "pages": "%d/%d" % (pages.count("1"), len(pages)), "cdn_gets": cdn_gets,
    "flows": len(new_flows), "unknown": unknown,
    "python_flows": sum("应用[python3" in l for l in new_flows),
    "chromium_flows": sum("应用[chromium]" in l for l in new_flows),
    "blocked_logged": sum("阻止连接" in l for l in lines),
    "proxied_logged": sum("成功建立SOCKS5代理" in l for l in lines),
    "direct": peers.get("10.98.0.1", 0), "via_proxy": peers.get("10.98.0.2", 0),
    "blocked_accepts": blocked_accepts, "blocked_gets": blocked_gets, "log_dropped": dropped,
}, ensure_ascii=False))
PY
    rm -f "$run/app.in" "$run/load.in"
}

for path in $paths; do trial "$path"; done

python3 - "$rows" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
columns = [("path", "identification"), ("status", "extension status"), ("held", "held ok/failed"),
           ("short", "short ok/failed"), ("still", "held answering at end"), ("pages", "pages loaded"),
           ("cdn_gets", "allowed resources fetched"), ("flows", "flows logged"), ("python_flows", "python3 flows"),
           ("chromium_flows", "chromium flows"), ("unknown", "flows 应用[Unknown]"),
           ("via_proxy", "Proxy rule: via danted"), ("direct", "Proxy rule: direct (must be 0)"),
           ("blocked_logged", "blocked (log)"), ("blocked_accepts", "blocked names: TLS connections reached"),
           ("blocked_gets", "blocked names: requests served (must be 0)"), ("log_dropped", "log records dropped"),
           ("seconds", "seconds")]
print("| | " + " | ".join(r["path"] for r in rows) + " |")
print("|---|" + "---|" * len(rows))
for key, title in columns[1:]:
    print("| %s | %s |" % (title, " | ".join(str(r[key]) for r in rows)))
failed = any(r["unknown"] or r["direct"] or r["blocked_gets"] or r["blocked_accepts"] for r in rows)
sys.exit(1 if failed else 0)
PY
