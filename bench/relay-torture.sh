#!/usr/bin/env bash
# The relay torture run (docs/relay.md, "The torture run"): the extension (kestrelvane-ext, as root)
# with each relay (KV_EXT_RELAY=kernel and splice) on each path (handed back: a Block rule names
# RelayTorture and another host, so its connections are captured and handed back; proxied:
# through danted), under faults on the link, runs the cases of bench/RelayTorture.cpp: stamped
# transfers checked byte by byte and end by end at both ends. Two network namespaces of its own:
#   client: RelayTorture's client ends, the extension and its capture, RelayLoad as the application
#   server: RelayTorture's server ends (its listener is made there), danted
# joined by a veth pair (10.97.0.1 <-> 10.97.0.2).
# Usage: bench/relay-torture.sh [short|medium|long|N] [build-dir]
#   short   what CI runs (ctest RelayTorture.ShortForm): both relays and both paths, the mixed
#           cases (1, 16 and 100 at once) and the joins and readers that need time, the mixed
#           cases and resets under all faults at once and under a rate: 278 transfers per relay
#   medium  every case under every fault, 3 rounds: 13,356 transfers per relay
#   long    28 rounds: 124,656 transfers per relay
#   N       every case under every fault, N rounds (a round: 4,452 transfers per relay)
# Faults (this kernel has no netem): loss and duplication by nftables (numgen random: drop, dup
# to), reordering by an htb class that a random share of packets goes to (slow, small queue), a
# shaped rate with a small queue (tbf), and all of them but the rate at once. Retransmissions are
# counted per row from both namespaces' nstat, and the kernel relay's relay_counts map (where the
# program has it) is read before and after each row.
# Status: 0 clean, 1 any wrong byte, wrong or missing end, unexplained failure, a relay that did
# not run as asked, or (outside the short form) a kernel warning from the socket map's paths;
# 77 skipped (not root, or a tool missing), with the reason.
# Outside the short form the same rows run first straight to the server, without the extension
# (relay "none", path "direct"): what TCP itself does under the faults, reported, never counted.
# KV_TORTURE_RELAYS (default "kernel splice"), KV_TORTURE_PATHS ("handback proxied"),
# KV_TORTURE_FAULTS (the faults of the non-short forms: "none loss dup reorder rate all"),
# KV_TORTURE_CASES (a list of RelayTorture --cases names), KV_TORTURE_SEED (default the time),
# KV_TORTURE_KEEP=DIR keeps each extension's output there; KV_TORTURE_EXT_SIGPIPE=ignored|default
# (default: as installed) is the extension's SIGPIPE at start;
# KV_TORTURE_REPORT_ONLY (relays, e.g. "kernel") reports those relays' failures without counting
# them in the status. An extension that ends by itself is a failure of its row, and is started
# again for the next.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
form=${1:-short}
build=$(cd "${2:-$root/build}" && pwd)
skip() { echo "relay-torture: skipped: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "needs root (network namespaces, nftables, tc)"
for tool in ip nft tc danted nsenter jq bpftool dmesg; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (iproute2, nftables, dante-server, jq, bpftool, util-linux)"
done
torture=$build/bench/RelayTorture
load=$build/bench/RelayLoad
ext=$build/extension/kestrelvane-ext
for tool in "$torture" "$load" "$ext"; do [[ -x $tool ]] || { echo "relay-torture: missing $tool (build first)" >&2; exit 2; }; done
ip netns add "kvtort-probe-$$" 2>/dev/null || skip "cannot make network namespaces here"
ip netns del "kvtort-probe-$$"

relays=${KV_TORTURE_RELAYS:-kernel splice}
# KV_TORTURE_BASELINE=1 (the default outside the short form) runs every row straight to the server
# first, without the extension.
baseline=${KV_TORTURE_BASELINE:-$([[ $form == short ]] && echo 0 || echo 1)}
# Every form starts the extension as installed, with SIGPIPE at its default (it ignores it itself).
sigpipe=${KV_TORTURE_EXT_SIGPIPE:-default}
paths=${KV_TORTURE_PATHS:-handback proxied}
seed=${KV_TORTURE_SEED:-$(date +%s)}
mapfile -t all_cases < <("$torture" --cases | awk '{print $1}')
cases=${KV_TORTURE_CASES:-${all_cases[*]}}
# Transfers of each case in one round; the short form runs a round of its own below.
declare -A round=([small]=40 [at-join]=12 [time-join]=8 [upload]=6 [download]=6 [both]=6 [bound]=2 [stopped]=3
                  [trickle]=6 [half-close-client]=8 [half-close-server]=8 [reset-client]=12 [reset-server]=12
                  [one-at-a-time]=10 [mixed-16]=32 [mixed-100]=200)
declare -A short=([small]=16 [at-join]=4 [time-join]=4 [upload]=2 [download]=2 [both]=2 [bound]=1 [stopped]=1
                  [trickle]=2 [half-close-client]=4 [half-close-server]=4 [reset-client]=8 [reset-server]=8
                  [one-at-a-time]=4 [mixed-16]=32 [mixed-100]=100)
case $form in
    short) rounds=1 ;;
    medium) rounds=3 ;;
    long) rounds=28 ;;
    [0-9]*) rounds=$form ;;
    *) echo "usage: bench/relay-torture.sh [short|medium|long|N] [build-dir]" >&2; exit 2 ;;
esac
if [[ $form == short ]]; then
    # Without faults the mixed cases (every kind of transfer, 1, 16 and 100 at once) and the joins
    # and readers that need time; under all faults at once the mixed cases and the resets; under
    # the rate both ways at once and the join's edge. No reset under the rate here: its queue can
    # drop the challenge ACK that a reset behind a hole needs, and then neither end hears of the
    # reset until keep-alive, with or without a relay (the longer forms report such ends).
    runs=("none:${KV_TORTURE_CASES:-mixed-16 mixed-100 one-at-a-time at-join time-join bound stopped}"
          "all:mixed-16 reset-client reset-server" "rate:both upload download at-join")
    export KV_TORTURE_STOP_MS=${KV_TORTURE_STOP_MS:-1000} KV_TORTURE_STALL=${KV_TORTURE_STALL:-15}
else
    runs=()
    for fault in ${KV_TORTURE_FAULTS:-none loss dup reorder rate all}; do runs+=("$fault:$cases"); done
fi
count_of() {  # case
    if [[ $form == short ]]; then echo "${short[$1]:-4}"; else echo $(( ${round[$1]:-10} * rounds )); fi
}

client=kvtort-c-$$
server=kvtort-s-$$
tmp=$(mktemp -d)
pids=()
ext_pid=""
app_pid=""
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
group=""
cleanup() {
    trap - EXIT INT TERM HUP
    local pid
    for pid in "${pids[@]}" $ext_pid $app_pid $(ip netns pids "$client" 2>/dev/null) $(ip netns pids "$server" 2>/dev/null); do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$server" 2>/dev/null || true
    if [[ -n $group ]]; then
        echo $$ >"$cgroup_root/cgroup.procs" 2>/dev/null || true
        rmdir "$group" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP
# The run in a cgroup of its own: the extension's connect-time program is attached there, so it
# sees this run's processes alone (else processes are found through /proc).
if [[ -n $cgroup_root ]] && mkdir "$cgroup_root/kvtort-$$" 2>/dev/null; then
    group=$cgroup_root/kvtort-$$
    echo $$ >"$group/cgroup.procs"
    export KV_EXT_IDENTITY_CGROUP=$group
else
    export KV_EXT_IDENTITY_CGROUP=off
fi

ip netns add "$client"
ip netns add "$server"
ip -n "$client" link set lo up
ip -n "$server" link set lo up
ip -n "$client" link add kvt0 type veth peer name kvt1 netns "$server"
ip -n "$client" addr add 10.97.0.1/24 dev kvt0
ip -n "$server" addr add 10.97.0.2/24 dev kvt1
ip -n "$client" link set kvt0 up
ip -n "$server" link set kvt1 up

cat >"$tmp/danted.conf" <<'CONF'
logoutput: /dev/null
internal: 10.97.0.2 port = 1080
external: 10.97.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
ip netns exec "$server" danted -f "$tmp/danted.conf" -p "$tmp/danted.pid" -N 2 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do
    ip netns exec "$client" bash -c 'exec 3<>/dev/tcp/10.97.0.2/1080' 2>/dev/null && break
    sleep 0.05
done

# ---- faults on the link, in both namespaces
fault() {  # none | loss | dup | reorder | rate | all
    local ns dev peer
    for ns in "$client:kvt0:10.97.0.2" "$server:kvt1:10.97.0.1"; do
        IFS=: read -r ns dev peer <<<"$ns"
        ip netns exec "$ns" nft delete table ip kvtorture 2>/dev/null || true
        ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null || true
        local rules=""
        case $1 in
            # Not a reset: TCP never sends one again, so a lost one would leave the other end
            # waiting, with a relay or without.
            loss | all) rules+="meta l4proto tcp tcp flags & rst == 0 numgen random mod 1000 < 15 drop; " ;;&
            dup | all) rules+="ip daddr $peer meta l4proto tcp numgen random mod 1000 < 15 dup to $peer; " ;;&
            reorder | all)
                # A random 1 % of the packets wait in a slow class with a small queue: they arrive
                # after the ones sent behind them (or are dropped where it is full).
                ip netns exec "$ns" tc qdisc add dev "$dev" root handle 1: htb default 10
                ip netns exec "$ns" tc class add dev "$dev" parent 1: classid 1:10 htb rate 10gbit quantum 200000
                ip netns exec "$ns" tc class add dev "$dev" parent 1: classid 1:20 htb rate 20mbit ceil 20mbit quantum 60000
                ip netns exec "$ns" tc qdisc add dev "$dev" parent 1:20 bfifo limit 60000
                rules+="oifname \"$dev\" meta l4proto tcp tcp flags & rst == 0 numgen random mod 100 < 1 meta priority set 0x10020; "
                ;;
            rate)
                # 400 Mbit/s with a small queue (tbf, 48 kB; it cuts GSO packets to segments, so
                # bursts lose segments), resets beside it in a class of their own.
                ip netns exec "$ns" tc qdisc add dev "$dev" root handle 1: htb default 10
                ip netns exec "$ns" tc class add dev "$dev" parent 1: classid 1:10 htb rate 10gbit quantum 200000
                ip netns exec "$ns" tc qdisc add dev "$dev" parent 1:10 tbf rate 400mbit burst 32kb limit 48kb
                ip netns exec "$ns" tc class add dev "$dev" parent 1: classid 1:30 htb rate 10gbit quantum 200000
                ;;
        esac
        # Resets bypass the small queues: a lost reset is never sent again (see the loss rule).
        [[ $1 == rate ]] && rules+="oifname \"$dev\" tcp flags & rst != 0 meta priority set 0x10030; "
        if [[ -n $rules ]]; then
            ip netns exec "$ns" nft -f - <<NFT
table ip kvtorture {
    chain out { type filter hook output priority 0; ${rules} }
}
NFT
        fi
    done
}

# ---- counters
# TCP counters of a namespace as "name value" lines.
tcp_counters() {
    nsenter --net="/run/netns/$1" cat /proc/net/snmp /proc/net/netstat 2>/dev/null | awk '
        $1 == "Tcp:" || $1 == "TcpExt:" {
            prefix = substr($1, 1, length($1) - 1)
            if (!(prefix in names)) { names[prefix] = $0; next }
            n = split(names[prefix], k); for (i = 2; i <= n; i++) print prefix k[i], $i
            delete names[prefix]
        }'
}
retrans_summary() {  # before-client before-server after-client after-server
    awk '
        FNR == 1 { file++ }
        { v[file, $1] = $2 }
        function d(ns, key) { return v[ns + 2, key] - v[ns, key] }
        END {
            printf "retransmitted segments: client %d, server %d; duplicates received (DSACK sent): client %d, server %d; out of order queued: client %d, server %d; spurious retransmissions seen (DSACK received): client %d, server %d",
                d(1, "TcpRetransSegs"), d(2, "TcpRetransSegs"),
                d(1, "TcpExtTCPDSACKOldSent") + d(1, "TcpExtTCPDSACKOfoSent"), d(2, "TcpExtTCPDSACKOldSent") + d(2, "TcpExtTCPDSACKOfoSent"),
                d(1, "TcpExtTCPOFOQueue"), d(2, "TcpExtTCPOFOQueue"), d(1, "TcpExtTCPDSACKRecv"), d(2, "TcpExtTCPDSACKRecv")
        }' "$@"
}
# The relay program's relay_counts map of the extension (found once per start among the maps its
# descriptors hold), as "path value" lines of its numbers; nothing where it has no such map.
counts_map=""
find_counts_map() {
    counts_map=""
    local held
    held=$(awk '/^map_id:/ {print $2}' /proc/"$ext_pid"/fdinfo/* 2>/dev/null | sort -un | paste -sd, -)
    [[ -n $held ]] || return 0
    counts_map=$(bpftool -j map show 2>/dev/null |
        jq -r --arg held "$held" '($held | split(",") | map(tonumber)) as $ids | .[] | select(.name == "relay_counts" and (.id as $i | $ids | index($i))) | .id' |
        head -n1)
}
relay_counts() {
    [[ -n $counts_map ]] || return 0
    bpftool -j map dump id "$counts_map" 2>/dev/null |
        jq -r '[paths(numbers) as $p | {key: ($p | map(tostring) | join(".")), value: getpath($p)}] | .[] | "\(.key) \(.value)"'
}
counts_delta() {  # before after
    awk 'FNR == NR { b[$1] = $2; next } { printf "%s%s=%d", (n++ ? ", " : ""), $1, $2 - b[$1] } END { if (!n) printf "no relay_counts map" }' "$1" "$2"
}

# ---- the extension and the application
start_extension() {  # relay path
    local relay=$1 path=$2 rules
    if [[ $path == handback ]]; then
        rules="<Rule><enabled>true</enabled><Name>torture</Name><Applicaitons>RelayTorture</Applicaitons><Action><type>Block</type></Action><Targets>other.torture</Targets></Rule>"
    else
        rules="<Rule><enabled>true</enabled><Name>torture</Name><Action><type>Proxy</type>s</Action><Ports>9000</Ports><Targets>10.97.0.2</Targets></Rule>"
    fi
    cat >"$tmp/profile.ppx" <<XML
<ProxyProfile><ProxyList><Proxy><id>s</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>10.97.0.2</Address></Proxy></ProxyList><RuleList>$rules</RuleList></ProxyProfile>
XML
    rm -rf "$tmp/run"
    mkdir -m 700 "$tmp/run"
    (
        [[ $sigpipe == ignored ]] && trap '' PIPE
        exec nsenter --net="/run/netns/$client" env KESTRELVANE_RUN_DIR="$tmp/run" KESTRELVANE_APP_PROGRAM="$(realpath "$load")" \
            KV_EXT_RELAY="$relay" KV_EXT_LOG_LEVEL="${KV_EXT_LOG_LEVEL:-info}" "$ext" >"$tmp/ext.out" 2>&1
    ) &
    ext_pid=$!
    # Its line at start names the relay that runs ("ready … ms after its start: 转发方式: …").
    for _ in $(seq 200); do grep -q '转发方式: ' "$tmp/ext.out" && [[ -S $tmp/run/provider-control.sock ]] && break; sleep 0.05; done
    ran=$(grep -o '转发方式: .*' "$tmp/ext.out" | head -n1 || true)
    mkfifo "$tmp/app.in"
    ip netns exec "$client" "$load" app "$tmp/run" "$tmp/profile.ppx" <"$tmp/app.in" >"$tmp/app.out" 2>&1 & app_pid=$!
    exec 4>"$tmp/app.in"
    for _ in $(seq 200); do grep -q started "$tmp/app.out" 2>/dev/null && break; sleep 0.05; done
    grep -q started "$tmp/app.out" || { echo "relay-torture: the tunnel did not start: $(cat "$tmp/app.out")" >&2; tail -n 20 "$tmp/ext.out" >&2; exit 1; }
    find_counts_map
}
failed() {  # relay text...: a failure of that relay's rows
    local relay=$1; shift
    echo "FAILED $*" | tee -a "$tmp/failures.$relay"
}
stop_extension() {  # relay label
    local relay=$1; shift
    exec 4>&-
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
    local alive=1
    kill -0 "$ext_pid" 2>/dev/null || alive=0
    kill "$ext_pid" 2>/dev/null || true
    local status=0
    wait "$ext_pid" 2>/dev/null || status=$?
    if [[ $alive == 0 ]]; then
        failed "$relay" "$1: the extension had ended by itself (status $status$( ((status > 128)) && echo ", signal $((status - 128))"))"
        tail -n 20 "$tmp/ext.out" | sed 's/^/    /' | tee -a "$tmp/failures.$relay"
    fi
    ext_pid=""
    rm -f "$tmp/app.in"
    if [[ -n ${KV_TORTURE_KEEP:-} ]]; then mkdir -p "$KV_TORTURE_KEEP"; cp "$tmp/ext.out" "$KV_TORTURE_KEEP/${1// /_}.out"; fi
}

dmesg >"$tmp/dmesg.before" 2>/dev/null || true
: >"$tmp/rows"
started=$(date +%s)
echo "relay-torture: $form form, seed $seed, relays: $relays; paths: $paths; the extension's SIGPIPE: $sigpipe"
index=0
# The baseline first: the same transfers straight to the server, no extension ("none direct"),
# under the same faults: what TCP itself does with them (its failures are reported, not counted).
for relay in $([[ $baseline == 1 ]] && echo none) $relays; do
    for path in $([[ $relay == none ]] && echo direct || echo "$paths"); do
        label="$relay $path"
        if [[ $relay == none ]]; then
            echo "== $label: no extension, no capture"
        else
            start_extension "$relay" "$path"
            echo "== $label: ${ran:-no relay reported}"
            if [[ $ran != *"$relay"* || ($relay == kernel && $ran == *splice*) ]]; then
                failed "$relay" "$label: asked for the $relay relay, the extension runs: ${ran:-nothing reported}"
            fi
        fi
        for run in "${runs[@]}"; do
            fault_name=${run%%:*}
            fault "$fault_name"
            for name in ${run#*:}; do
                count=$(count_of "$name")
                index=$((index + 1))
                tcp_counters "$client" >"$tmp/c0"; tcp_counters "$server" >"$tmp/s0"; relay_counts >"$tmp/r0"
                status=0
                # danted passes a reset on as a clean end (it closes its other socket normally): on
                # that path a reset may arrive as a clean end after any correct prefix.
                ip netns exec "$client" env KV_TORTURE_LISTEN=10.97.0.2:9000 KV_TORTURE_LISTEN_NETNS="/run/netns/$server" \
                    KV_TORTURE_RESET_MAY_END_CLEANLY=$([[ $path == proxied ]] && echo 1 || echo 0) \
                    "$torture" "$name" "$count" "$((seed + index))" >"$tmp/case.out" 2>&1 || status=$?
                tcp_counters "$client" >"$tmp/c1"; tcp_counters "$server" >"$tmp/s1"; relay_counts >"$tmp/r1"
                result=$(grep -m1 '^RESULT ' "$tmp/case.out" || true)
                retrans=$(retrans_summary "$tmp/c0" "$tmp/s0" "$tmp/c1" "$tmp/s1")
                counted=$(counts_delta "$tmp/r0" "$tmp/r1")
                if [[ -z $result ]]; then
                    failed "$relay" "$label $fault_name $name: no result (status $status): $(tail -c 400 "$tmp/case.out")"
                    continue
                fi
                echo "$relay $path $fault_name ${result#RESULT }" >>"$tmp/rows"
                printf '%-7s %-9s %-8s %s\n    %s; relay_counts: %s\n' "$relay" "$path" "$fault_name" "${result#RESULT }" "$retrans" "$counted"
                if (( status != 0 )); then
                    failed "$relay" "$label, fault $fault_name, case $name (seed $((seed + index))):"
                    grep -v '^RESULT ' "$tmp/case.out" | tee -a "$tmp/failures.$relay"
                fi
                # An extension that ended is reported with its row, and started again for the next.
                if [[ $relay != none ]] && ! kill -0 "$ext_pid" 2>/dev/null; then
                    fault none
                    stop_extension "$relay" "$label, fault $fault_name, case $name"
                    start_extension "$relay" "$path"
                    fault "$fault_name"
                fi
            done
        done
        fault none
        [[ $relay == none ]] || stop_extension "$relay" "$label"
    done
done

# The figures per relay, path, fault and case, then per relay.
echo
echo "| relay | path | fault | case | transfers | MB | wrong bytes | missing ends | doubled ends | wrong ends | unexplained | resets that ended cleanly | seconds |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
awk '{
    for (i = 4; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    printf "| %s | %s | %s | %s | %d | %.0f | %d | %d | %d | %d | %d | %d | %.1f |\n", $1, $2, $3, f["case"], f["transfers"], f["bytes"] / 1e6,
        f["wrong_bytes"], f["missing_ends"], f["doubled_ends"], f["wrong_ends"], f["unexplained"], f["resets_ended_cleanly"], f["seconds"]
    r = $1; t[r] += f["transfers"]; b[r] += f["bytes"]; w[r] += f["wrong_bytes"]; m[r] += f["missing_ends"]
    d[r] += f["doubled_ends"]; e[r] += f["wrong_ends"]; u[r] += f["unexplained"]
} END {
    for (r in t) printf "relay %s: %d transfers, %.0f MB, %d wrong bytes, %d missing, %d doubled and %d wrong ends, %d unexplained\n",
        r, t[r], b[r] / 1e6, w[r], m[r], d[r], e[r], u[r]
}' "$tmp/rows"
echo "run time: $(( $(date +%s) - started )) s"

# New kernel warnings since the run began.
status=0
if dmesg >"$tmp/dmesg.after" 2>/dev/null; then
    new=$(tail -n +"$(( $(wc -l <"$tmp/dmesg.before") + 1 ))" "$tmp/dmesg.after" |
        grep -E 'WARNING|BUG|Call Trace|refcount|psock|sockmap|inet_sock_destruct|skmsg|tcp_bpf' || true)
    if [[ -n $new ]]; then
        echo "kernel log: new warnings during the run (any process's, not only this run's):"
        echo "$new" | head -n 60 | sed 's/^/    /'
        if [[ $form != short ]] && grep -qE 'psock|sockmap|inet_sock_destruct|skmsg|tcp_bpf' <<<"$new"; then status=1; fi
    else
        echo "kernel log: no new warnings"
    fi
fi
for relay in $([[ $baseline == 1 ]] && echo none) $relays; do
    [[ -s $tmp/failures.$relay ]] || continue
    if [[ $relay == none || " ${KV_TORTURE_REPORT_ONLY:-} " == *" $relay "* ]]; then
        echo "relay-torture: the $relay relay failed ($(grep -c '^FAILED' "$tmp/failures.$relay") rows or runs; details above): reported, not counted (KV_TORTURE_REPORT_ONLY)"
    else
        echo "relay-torture: the $relay relay FAILED ($(grep -c '^FAILED' "$tmp/failures.$relay") rows or runs; details above)"
        status=1
    fi
done
exit "$status"
