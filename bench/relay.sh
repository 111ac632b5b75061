#!/usr/bin/env bash
# Relay benchmark, one run in two network namespaces of its own (needs root):
#   client namespace: the load client, and the relay under test with its capture rules
#   server namespace: microsocks (user name and password) and the sink/echo server
# joined by a veth pair (10.99.0.1 <-> 10.99.0.2). Measured, each against the same server:
#   1. direct: the client speaks SOCKS5 to microsocks itself, no capture
#   2. kestrelvane: capture (nftables) -> kestrelvane-ext -> microsocks -> server
#   3. redsocks: nftables REDIRECT -> redsocks -> microsocks -> server
# plus the resident memory of kestrelvane-ext (and of redsocks) holding 1,000 idle relayed
# connections. Usage: bench/relay.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
load=$build/bench/RelayLoad
ext=$build/extension/kestrelvane-ext
for tool in "$load" "$ext"; do [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 2; }; done
for tool in microsocks redsocks nft ip; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces, nftables)" >&2; exit 2; }

client=kvbench-c-$$
server=kvbench-s-$$
tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # 1,000 idle connections take about 4,000 descriptors

ip netns add "$client"
ip netns add "$server"
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip -n "$client" link add kvb0 type veth peer name kvb1 netns "$server"
ip -n "$client" addr add 10.99.0.1/24 dev kvb0
ip -n "$server" addr add 10.99.0.2/24 dev kvb1
ip -n "$client" link set kvb0 up
ip -n "$server" link set kvb1 up
inc() { ip netns exec "$client" "$@"; }
ins() { ip netns exec "$server" "$@"; }

# Started without the helper functions, so that $! is the process itself.
ip netns exec "$server" "$load" serve 10.99.0.2 9000 & pids+=($!)
ip netns exec "$server" microsocks -i 10.99.0.2 -p 1080 -u kv -P bench-pw >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do
    inc bash -c 'exec 3<>/dev/tcp/10.99.0.2/1080 && exec 3<>/dev/tcp/10.99.0.2/9000' 2>/dev/null && break
    sleep 0.05
done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }  # KiB

# Opens 1,000 relayed connections, reports the relay's resident memory before and after.
idle_memory() {  # name pid
    local name=$1 pid=$2 before after
    before=$(rss "$pid")
    mkfifo "$tmp/hold.in"
    ip netns exec "$client" env KV_BENCH_TARGET=10.99.0.2:9000 "$load" hold 1000 <"$tmp/hold.in" >"$tmp/hold.out" 2>&1 &
    local holder=$!
    exec 5>"$tmp/hold.in"
    for _ in $(seq 600); do grep -q ready "$tmp/hold.out" 2>/dev/null && break; sleep 0.05; done
    after=$(rss "$pid")
    echo "$name: $(cat "$tmp/hold.out"); RSS ${before} KiB idle -> ${after} KiB with them:" \
         "$(( (after - before) * 1024 / 1000 )) bytes per connection"
    exec 5>&-
    wait "$holder" || true
    rm -f "$tmp/hold.in"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system, clock ticks

measure() {  # name relay-pid-or-empty [env...]
    local name=$1 relay=$2; shift 2
    echo "== $name"
    local filter
    for filter in Upload Short; do
        local before=0
        if [[ -n $relay ]]; then before=$(cpu_ticks "$relay"); fi
        inc env "$@" "$load" --benchmark_filter="$filter" --benchmark_counters_tabular=true 2>&1 | grep -E "^BM_" || true
        if [[ -n $relay ]]; then
            echo "   relay CPU: $(( ($(cpu_ticks "$relay") - before) * 1000 / $(getconf CLK_TCK) )) ms"
        fi
    done
}

measure "direct to microsocks (no capture)" "" KV_BENCH_TARGET=10.99.0.2:9000 KV_BENCH_SOCKS=10.99.0.2:1080:kv:bench-pw

# ---- kestrelvane
cat >"$tmp/profile.ppx" <<'XML'
<ProxyProfile><ProxyList><Proxy><id>ms</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>10.99.0.2</Address><Authentication><enabled>true</enabled><Username>kv</Username><Password>bench-pw</Password></Authentication></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>bench</Name><Action><type>Proxy</type>ms</Action><Ports>9000</Ports><Targets>10.99.0.2</Targets></Rule></RuleList></ProxyProfile>
XML
mkdir -m 700 "$tmp/run"
ip netns exec "$client" env KESTRELVANE_RUN_DIR="$tmp/run" "$ext" >/dev/null 2>&1 & ext_pid=$!; pids+=($ext_pid)
for _ in $(seq 100); do [[ -S $tmp/run/provider-control.sock ]] && break; sleep 0.05; done
mkfifo "$tmp/app.in"
ip netns exec "$client" "$load" app "$tmp/run" "$tmp/profile.ppx" <"$tmp/app.in" >"$tmp/app.out" 2>&1 & pids+=($!)
exec 4>"$tmp/app.in"
for _ in $(seq 100); do grep -q started "$tmp/app.out" 2>/dev/null && break; sleep 0.05; done
grep -q started "$tmp/app.out" || { echo "the tunnel did not start: $(cat "$tmp/app.out")" >&2; exit 1; }
idle_memory kestrelvane-ext "$ext_pid"
measure "capture -> kestrelvane-ext -> microsocks" "$ext_pid" KV_BENCH_TARGET=10.99.0.2:9000
exec 4>&-
kill "$ext_pid" 2>/dev/null || true
wait "$ext_pid" 2>/dev/null || true

# ---- redsocks
cat >"$tmp/redsocks.conf" <<'CONF'
base { log_debug = off; log_info = off; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = 10.99.0.2; port = 1080; type = socks5; login = "kv"; password = "bench-pw"; }
CONF
ip netns exec "$client" redsocks -c "$tmp/redsocks.conf" >/dev/null 2>&1 & rs_pid=$!; pids+=($rs_pid)
inc nft -f - <<'NFT'
table ip kvbench {
    chain out { type nat hook output priority -100; ip daddr 10.99.0.2 tcp dport 9000 redirect to :12345; }
}
NFT
for _ in $(seq 100); do inc bash -c 'exec 3<>/dev/tcp/127.0.0.1/12345' 2>/dev/null && break; sleep 0.05; done
idle_memory redsocks "$rs_pid"
measure "nftables redirect -> redsocks -> microsocks" "$rs_pid" KV_BENCH_TARGET=10.99.0.2:9000
