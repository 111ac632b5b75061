#!/usr/bin/env bash
# Relay benchmark, one run in two network namespaces of its own (needs root):
#   client namespace: the load client, and the relay under test with its capture rules
#   server namespace: danted (fast, no authentication), microsocks (one thread, small writes,
#                     user name and password) and the sink/echo server
# joined by a veth pair (10.99.0.1 <-> 10.99.0.2). Rows, all in the same run:
#   SOCKS5 client -> danted          the load client speaks SOCKS5 itself, no capture
#   redsocks -> danted               nftables REDIRECT -> redsocks
#   kestrelvane-ext -> danted        capture (nftables) -> kestrelvane-ext, started as installed:
#                                    by kestrelvane-supervisor, with the capabilities it keeps
#                                    (and the unit grants); KV_BENCH_AS_ROOT=1 runs it as root
#                                    with every capability instead. Each row says which relay
#                                    the extension reports running (its status line).
#   redsocks -> microsocks           the small-segment row
#   kestrelvane-ext -> microsocks
# First the same transfers straight to the server ("capture off"): the load client's and the
# server's share of the machine's CPU, which each relayed row's whole CPU is counted beside.
# Each row: the bulk patterns (1 GiB each: one upload in 16 KiB writes, one in 1 MiB writes, one
# download, 8 uploads at once, 4 and 16 downloads at once; KV_BENCH_PATTERNS picks some of up16k
# up1m down par8 down4 down16), each on the unshaped link and at the rates of KV_BENCH_RATES
# (default "0 1gbit 2500mbit": a tc rate on both ends of the veth, 0 unshaped), and 1,000
# short connections (with the relaying process's voluntary sleeps per connection), each repeated (median of
# KV_BENCH_REPEAT, default 3); CPU = utime+stime of the relaying process (danted: with its
# reaped children; "of it user space": utime alone; kestrelvane: the stand-in application's CPU for the same connections
# beside it). Then the resident memory with 1,000 idle relayed connections and after they
# closed, and (unless KV_BENCH_DNS=0) fake DNS answers against dnsmasq's cache (RemoteDNSBench).
# Each row prints its ratio to redsocks (to dnsmasq for DNS). Usage: bench/relay.sh [build-dir]
# KV_BENCH_MEMORY_ONLY=1 runs only the memory rows through danted. KV_BENCH_HOLD=N holds N idle
# connections instead of 1,000 (9,000 for the burst rows; the descriptor limit is raised to fit).
# KV_BENCH_SOAK=N (seconds, over 6) also reads the resident memory N s after the idle connections
# closed (60 for the burst rows), and its ratio to the memory before them.
# KV_BENCH_FLOOD=N (with the memory rows) then looks up N distinct names (dnsperf, each once)
# that a host-name rule of the profile names, through the extension's captured DNS to dnsmasq
# (synthesised names, each its own address, TTL KV_BENCH_FLOOD_TTL s, default 30; the extension
# keeps a learned name at least KV_EXT_LEARNED_HOST_TTL_FLOOR_MS, which the flood sets to 30 s
# unless given): the resident memory before, at the end, KV_BENCH_SOAK s after (60 unless
# given) and once the tunnel stopped. The burst rows: KV_BENCH_MEMORY_ONLY=1 KV_BENCH_HOLD=9000
# KV_BENCH_SOAK=60 KV_BENCH_FLOOD=100000. KV_BENCH_SETUP_ONLY=1 runs only the short connections
# through danted (no bulk, memory or DNS rows); KV_EXT_LOG_LEVEL is passed on to the extension; KV_BENCH_PERF=FILE records the
# extension's call graphs with perf (FILE.<port>; options in KV_BENCH_PERF_FLAGS, default -g) while
# its rows run; KV_BENCH_BASELINE=DIR adds the rows of another build's extension (DIR/extension/
# kestrelvane-ext), each just before the same relay's row of this build, for a before/after in one run
# (and DIR/bench/RemoteDNSBench's DNS rows, when it has one, before this build's). The extension runs once with each relay
# (KV_EXT_RELAY=splice and kernel, or only those in KV_BENCH_RELAYS); KV_BENCH_MICROSOCKS=0
# leaves out the microsocks rows; KV_BENCH_SYSCALLS=1 counts the relaying process's system calls per
# short connection (perf stat; all, and readlinkat, getdents64, epoll_ctl, epoll_wait, futex, splice, setsockopt, bpf); KV_BENCH_BULK_ONLY=1 runs only the bulk patterns; KV_BENCH_DNS_ONLY=1
# runs only the DNS rows; KV_BENCH_PROC_IDENTITY=1 adds each extension row again with processes identified through /proc
# alone (KV_EXT_IDENTITY_CGROUP=off). The run and all it starts go into a cgroup v2 group of its
# own (kvbench-<pid>), where the extension's connect-time program is attached instead of the
# machine's root (unless KV_EXT_IDENTITY_CGROUP is given). Bulk rows also give the whole CPU the
# relay costs the machine per GiB, since a relay inside the kernel moves its work out of the
# process's own CPU time (into soft interrupts and kernel workers): the machine's user, nice,
# system, irq and softirq time from /proc/stat (on the CPUs of KV_BENCH_CPUS where given, else
# on all) over the transfer, less what else ran there at the rate measured over KV_BENCH_QUIET
# seconds (default 1) just before it, less the same for the transfer straight to the server (for
# rows through danted, the SOCKS5 client's own transfer through danted: danted's CPU is not the
# relay's). The readings are taken as the load client ends, before any helper of the bench runs.
# Other work on a shared machine still moves it: compare rows of one run only.
# KV_BENCH_LATENCY=1 runs only the one-at-a-time rows, through danted: for each relay of
# KV_BENCH_RELAYS, KV_BENCH_LATENCY_ROUNDS rounds (default 2) in which connections are made one
# after the other (connect, ask for 100 bytes, read them to the server's end, close), in turn to
# three ports of the server: one nothing captures (direct), one redsocks relays and one the
# extension relays, KV_BENCH_LATENCY_COUNT (default 2,000) to each. The three share every moment
# of the machine's load, so their p50 and p99 compare within each round. KV_BENCH_LATENCY_KEEP=DIR
# keeps each round's times there (per connection: the port's place in that turn, 0 direct,
# 1 redsocks, 2 the extension; its time; its start on the monotonic clock, which perf's
# -k CLOCK_MONOTONIC shares; microseconds). Each round also gives the CPU of redsocks and of the
# extension (all its threads) per connection: more time on the path, or waits for other work.
# KV_BENCH_HANDBACK=1 runs only the hand-back's rows: 1 GiB downloads (KV_BENCH_PATTERNS, default
# down down4 down16) straight to the server with the capture off, then through the extension with a rule that names RelayLoad
# and another host (every connection of it captured, this one handed back), for each relay.
# KV_BENCH_CPUS=LIST (taskset's form, e.g. 4-7) pins every process of the run to those CPUs: the
# load client, the servers, redsocks, the supervisor and the extension, and perf; set it to cores
# that nothing else uses, so that the rows do not share them with builds.
set -euo pipefail
if [[ -n ${KV_BENCH_CPUS:-} ]]; then
    # Every process started from here on inherits this shell's CPUs.
    command -v taskset >/dev/null || { echo "missing taskset (for KV_BENCH_CPUS)" >&2; exit 2; }
    taskset -cp "$KV_BENCH_CPUS" $$ >/dev/null || { echo "KV_BENCH_CPUS=$KV_BENCH_CPUS: not a CPU list here" >&2; exit 2; }
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)  # absolute: the supervisor takes only absolute paths
repeat=${KV_BENCH_REPEAT:-3}
setup_only=${KV_BENCH_SETUP_ONLY:-0}
latency=${KV_BENCH_LATENCY:-0}
latency_rounds=${KV_BENCH_LATENCY_ROUNDS:-2}
latency_count=${KV_BENCH_LATENCY_COUNT:-2000}
# The latency rows are short-connection rows alone: no bulk, memory, microsocks or DNS rows.
[[ $latency == 1 ]] && setup_only=1
memory_only=${KV_BENCH_MEMORY_ONLY:-0}
# KV_BENCH_HANDBACK=1: only the hand-back's bulk rows (download unless KV_BENCH_PATTERNS says).
handback=${KV_BENCH_HANDBACK:-0}
if [[ $handback == 1 ]]; then
    export KV_BENCH_BULK_ONLY=1 KV_BENCH_DNS=0
    : "${KV_BENCH_PATTERNS:=down down4 down16}"
fi
dns_only=${KV_BENCH_DNS_ONLY:-0}
load=$build/bench/RelayLoad
ext=$build/extension/kestrelvane-ext
supervisor=$build/platform/activation/kestrelvane-supervisor
as_root=${KV_BENCH_AS_ROOT:-0}
needed=("$load" "$ext" "$supervisor")
[[ ${KV_BENCH_DNS_ONLY:-0} == 1 ]] && needed=("$build/bench/RemoteDNSBench")
for tool in "${needed[@]}"; do [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 2; }; done
for tool in microsocks danted redsocks nft ip ss python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
[[ $(id -u) == 0 ]] || { echo "needs root (network namespaces, nftables)" >&2; exit 2; }

client=kvbench-c-$$
server=kvbench-s-$$
tmp=$(mktemp -d)
pids=()
# The run, and all it starts, in a cgroup v2 group of its own: the extension's connect-time
# program is attached there (not at the machine's root), so nothing else on the machine is seen.
cgroup_root=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' /proc/self/mountinfo | head -n1)
group=""
if [[ -n $cgroup_root && -z ${KV_EXT_IDENTITY_CGROUP:-} ]] && mkdir "$cgroup_root/kvbench-$$" 2>/dev/null; then
    group=$cgroup_root/kvbench-$$
    echo $$ >"$group/cgroup.procs"
    export KV_EXT_IDENTITY_CGROUP=$group
fi
cleanup() {
    trap - EXIT INT TERM HUP
    # Everything started inside the two namespaces (servers, relays, load clients), and perf.
    local pid
    for pid in "${pids[@]}" $(ip netns pids "$client" 2>/dev/null) $(ip netns pids "$server" 2>/dev/null); do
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
# A signal ends the run through the same clean-up (bash runs no EXIT trap when a signal kills it).
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP
hold_count=${KV_BENCH_HOLD:-1000}
flood=${KV_BENCH_FLOOD:-0}
[[ $memory_only == 1 ]] || flood=0
# An idle relayed connection takes up to 8 descriptors (the holder's, the relay's two sockets
# and pipes, the SOCKS server's two, the sink's); root may raise the hard limit to fit.
wanted=$(( hold_count * 8 + 4096 ))
if (( $(ulimit -Hn) < wanted )); then ulimit -Hn "$(( wanted < $(cat /proc/sys/fs/nr_open) ? wanted : $(cat /proc/sys/fs/nr_open) ))" 2>/dev/null || true; fi
ulimit -n "$(ulimit -Hn)"
if (( flood > 0 )); then
    for tool in dnsmasq dnsperf; do command -v "$tool" >/dev/null || { echo "missing $tool (for KV_BENCH_FLOOD)" >&2; exit 2; }; done
fi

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

wait_port() {  # address port
    for _ in $(seq 100); do
        inc bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on $1:$2" >&2
    exit 1
}

cat >"$tmp/danted.conf" <<'CONF'
logoutput: /dev/null
internal: 10.99.0.2 port = 1081
external: 10.99.0.2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF

# Started without the helper functions, so that $! is the process itself. The DNS rows need
# none of them (RemoteDNSBench makes its own namespace).
if [[ $dns_only != 1 ]]; then
# The latency rows relay a port for the extension and one for redsocks, beside a direct one:
# one server process serves the three alike.
ip netns exec "$server" "$load" serve 10.99.0.2 "$([[ $latency == 1 ]] && echo 9000,9001,9002 || echo 9000)" & pids+=($!)
ip netns exec "$server" microsocks -i 10.99.0.2 -p 1080 -u kv -P bench-pw >/dev/null 2>&1 & pids+=($!)
ip netns exec "$server" danted -f "$tmp/danted.conf" -p "$tmp/danted.pid" -N 4 >/dev/null 2>&1 & danted_pid=$!; pids+=($danted_pid)
wait_port 10.99.0.2 9000
if [[ $latency == 1 ]]; then wait_port 10.99.0.2 9001; wait_port 10.99.0.2 9002; fi
wait_port 10.99.0.2 1080
wait_port 10.99.0.2 1081
fi
if (( flood > 0 )); then
    # h0.flood.bench .. h<N-1>.flood.bench, each its own address in 10.100.0.0/14.
    ip netns exec "$server" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root \
        --listen-address=10.99.0.2 --bind-interfaces --local-ttl="${KV_BENCH_FLOOD_TTL:-30}" \
        --synth-domain=flood.bench,10.100.0.0,10.103.255.255,h* --pid-file="$tmp/dnsmasq.pid" \
        >/dev/null 2>&1 & pids+=($!)
    python3 -c 'import sys; sys.stdout.writelines("h%d.flood.bench A\n" % i for i in range(int(sys.argv[1])))' \
        "$flood" >"$tmp/flood.queries"
    wait_port 10.99.0.2 53  # dnsmasq answers TCP too
fi

# One command to the supervisor of the extension rows; prints its answer line.
ask_supervisor() {  # command
    python3 - "$tmp/run/supervisor.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(45)
s.connect(sys.argv[1])
s.sendall(b'{"command":"%s"}\n' % sys.argv[2].encode())
print(s.makefile(encoding="utf-8").readline().strip())
PY
}

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }  # KiB
# user + system CPU in clock ticks, with the reaped children's (danted forks its workers);
# live children are added by pid.
cpu_ticks() {
    local total=0 pid
    for pid in "$@"; do
        total=$(( total + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null || echo 0) ))
    done
    echo "$total"
}
user_ticks() {  # user-space time only
    local total=0 pid
    for pid in "$@"; do
        total=$(( total + $(awk '{print $14 + $16}' "/proc/$pid/stat" 2>/dev/null || echo 0) ))
    done
    echo "$total"
}
family() {  # pid and its live descendants
    local pid=$1 child
    echo "$pid"
    for child in $(cat "/proc/$pid/task/"*/children 2>/dev/null); do family "$child"; done
}
# The CPU time the machine spent (user, nice, system, irq, softirq: processes, kernel workers and
# soft interrupts alike) and its softirq share, in clock ticks: on the CPUs of KV_BENCH_CPUS where
# given (the run's processes, and the kernel work they cause, stay there), else on all.
counted_cpus=""
if [[ -n ${KV_BENCH_CPUS:-} ]]; then
    counted_cpus=$(python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    cpus += range(int(first), int(last or first) + 1)
print(" ".join("cpu%d" % c for c in cpus))' "$KV_BENCH_CPUS")
fi
stat_sum() {  # awk expression over a cpu line's fields
    awk -v lines="${counted_cpus:-cpu}" -v which="$1" '
        BEGIN { n = split(lines, l, " "); for (i = 1; i <= n; i++) want[l[i]] = 1 }
        $1 in want { total += (which == "softirq") ? $8 : $2 + $3 + $4 + $7 + $8 }
        END { print total + 0 }' /proc/stat
}
# Where the run has a cgroup of its own, the CPU of its processes (client, servers, relays, with
# the soft interrupts that ran in their context) from the group's cpu.stat, plus that of the
# kernel's workers and softirq threads (kworker, ksoftirqd: the kernel relay's sends run there),
# which no group holds: on a loaded machine the CPUs are busy either way, so only what the run
# itself caused is counted. Without a group, the machine's (or KV_BENCH_CPUS's) from /proc/stat.
group_ticks() { awk -v hz="$(getconf CLK_TCK)" '/^usage_usec/ {printf "%d\n", $2 * hz / 1e6}' "$group/cpu.stat"; }
kernel_thread_ticks() {
    # Threads of kthreadd (ppid 2) named kworker/... or ksoftirqd/...: utime + stime.
    cat /proc/[0-9]*/stat 2>/dev/null | awk '{
        i = index($0, ") "); name = substr($0, index($0, "(") + 1, i - index($0, "(") - 1)
        split(substr($0, i + 2), f, " ")
        if (f[2] == 2 && (name ~ /^kworker\// || name ~ /^ksoftirqd\//)) total += f[12] + f[13]
    } END { print total + 0 }'
}
machine_ticks() {
    if [[ -n $group ]]; then echo $(( $(group_ticks) + $(kernel_thread_ticks) )); else stat_sum busy; fi
}
# Only what runs outside the run's group is sampled as the background.
background_ticks() {
    if [[ -n $group ]]; then kernel_thread_ticks; else stat_sum busy; fi
}
softirq_ticks() { stat_sum softirq; }
now_seconds() { date +%s.%N; }
# What else runs on the counted CPUs: their CPU time per second over KV_BENCH_QUIET seconds (default
# 1; 0 leaves it out) while nothing of the run moves bytes, taken before each transfer and
# subtracted for its duration, so that other work on a shared machine counts less.
quiet=${KV_BENCH_QUIET:-1}
background_rate() {
    [[ $quiet == 0 ]] && { echo 0; return; }
    local before start
    before=$(background_ticks); start=$(now_seconds)
    sleep "$quiet"
    python3 -c "print(($(background_ticks) - $before) / ($(now_seconds) - $start))"
}
# KV_BENCH_RATES: the rates of the server's link each bulk pattern runs at (tc on both ends of the
# veth; "0" unshaped), default "0 1gbit 2500mbit".
rates=${KV_BENCH_RATES:-0 1gbit 2500mbit}
shape() {  # rate, or 0 for none
    local dev ns
    for ns in "$client:kvb0" "$server:kvb1"; do
        dev=${ns#*:}; ns=${ns%%:*}
        if [[ $1 == 0 ]]; then
            ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null || true
        else
            # A burst of 4 ms at the rate: the shaper's own timer granularity does not cut it.
            ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "$1" burst \
                "$(python3 -c "import re, sys; m = re.fullmatch(r'([0-9.]+)([kmg]?)bit', sys.argv[1]); print(max(65536, int(float(m[1]) * {'': 1, 'k': 1e3, 'm': 1e6, 'g': 1e9}[m[2]] / 8 * 0.004)))" "$1")" \
                latency 20ms
        fi
    done
}
# Times the threads of a process went to sleep waiting (voluntary context switches): each is a
# wait for another thread or for the kernel, so per connection they count the hand-offs.
sleeps_of() {  # pid
    cat "/proc/$1/task/"*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}'
}
ticks_of() {  # the process and its children
    # shellcheck disable=SC2046
    cpu_ticks $(family "$1")
}
# The bulk patterns, 1 GiB each (KV_BENCH_PATTERNS picks some): one upload written 16 KiB or
# 1 MiB at a time, one download, 8 uploads at once.
declare -A bulk_case=([up16k]='^BM_Upload1GiB/16384/' [up1m]='^BM_Upload1GiB/1048576/' [down]='^BM_Download1GiB/'
                      [par8]='^BM_Upload1GiB8Streams/' [down4]='^BM_Download1GiBStreams/4/'
                      [down16]='^BM_Download1GiBStreams/16/')
patterns=${KV_BENCH_PATTERNS:-up16k up1m down par8 down4 down16}
# KV_BENCH_SYSCALLS=1: the relaying process's system calls per short connection (perf stat), in
# all and the ones that show hand-offs and the owner search.
count_syscalls=${KV_BENCH_SYSCALLS:-0}
syscall_events=(raw_syscalls:sys_enter syscalls:sys_enter_readlinkat syscalls:sys_enter_getdents64 syscalls:sys_enter_epoll_ctl
                syscalls:sys_enter_futex syscalls:sys_enter_epoll_wait syscalls:sys_enter_splice
                syscalls:sys_enter_setsockopt syscalls:sys_enter_bpf)
if [[ $count_syscalls == 1 ]]; then command -v perf >/dev/null || { echo "missing perf (for KV_BENCH_SYSCALLS)" >&2; exit 2; }; fi
results=$tmp/results
: >"$results"
record() { echo "$*" >>"$results"; }  # row key value

# One benchmark case, its report kept in $tmp/case.json: nothing else of the bench runs while it
# does (python3 may be a slow shim, and it would run inside the run's cgroup, counted as the
# transfer's CPU).
run_load() {  # filter [env...]
    local filter=$1; shift
    inc env "$@" "$load" --benchmark_filter="$filter" --benchmark_format=json >"$tmp/case.json" 2>"$tmp/case.err" || true
}
# The kept report's counter (bytes_per_second or connections_per_second); 0 where it failed.
case_counter() {  # counter
    python3 -c '
import json, sys
try:
    b = json.load(open(sys.argv[2]))["benchmarks"][0]
except Exception:
    print("  no report: " + open(sys.argv[3]).read().strip()[-300:], file=sys.stderr)
    print(0)
    sys.exit()
if b.get("failures"): print("  %d failed connections" % b["failures"], file=sys.stderr)
if b.get("error_occurred"): print("  failed: " + b.get("error_message", ""), file=sys.stderr)
print(b.get(sys.argv[1], 0) if not b.get("error_occurred") else 0)' "$1" "$tmp/case.json" "$tmp/case.err"
}

# Every connection to the same server leaves a TIME_WAIT socket at the side that closed first
# (the relay towards the SOCKS server, danted towards the sink); once about half the ephemeral
# ports hold one, each connect() walks through them all. Each round of short connections
# starts without them, so that a row does not pay for the rows before it.
clear_time_wait() {
    inc ss -K -tan state time-wait >/dev/null 2>&1 || true
    ip netns exec "$server" ss -K -tan state time-wait >/dev/null 2>&1 || true
}

# Bulk and short connections, each repeated; records MB/s, conn/s and CPU of the relay (and app).
measure() {  # row relay-pid-or-empty app-pid-or-empty [env...]
    local row=$1 relay=$2 app=$3; shift 3
    local hz i before user_before app_before value
    hz=$(getconf CLK_TCK)
    [[ $memory_only == 1 ]] && return 0
    echo "== $row" >&2
    if [[ $latency == 1 ]]; then
        # redsocks beside the extension, each relaying a port of its own, one connection at a time in turn.
        start_redsocks 1081 "" "" 9000
        local rs_before ours_before
        for i in $(seq "$latency_rounds"); do
            clear_time_wait
            # Each relay's CPU over the round (all its threads): time on the connections' path
            # tells apart from waits for other work.
            rs_before=$(ticks_of "$rs_pid"); ours_before=$(ticks_of "$relay")
            inc env KV_BENCH_TARGET=10.99.0.2:9002,10.99.0.2:9000,10.99.0.2:9001 "$load" latency "$latency_count" \
                >"$tmp/latency" || true
            record "$row" lat_redsocks_cpu "$(python3 -c "print(($(ticks_of "$rs_pid") - $rs_before) / $hz / $latency_count * 1000)")"
            record "$row" lat_ours_cpu "$(python3 -c "print(($(ticks_of "$relay") - $ours_before) / $hz / $latency_count * 1000)")"
            if [[ -n ${KV_BENCH_LATENCY_KEEP:-} ]]; then
                mkdir -p "$KV_BENCH_LATENCY_KEEP"
                cp "$tmp/latency" "$KV_BENCH_LATENCY_KEEP/${row//[^A-Za-z0-9]/_}.$i"
            fi
            # Milliseconds: this round's p50, p99 and slowest of each port.
            python3 - "$tmp/latency" "$row" >>"$results" <<'PY'
import sys
times = {0: [], 1: [], 2: []}
for line in open(sys.argv[1]):
    if line.strip():
        place, time, _ = line.split()
        times[int(place)].append(int(time))
for place, name in ((0, "direct"), (1, "redsocks"), (2, "ours")):
    v = sorted(times[place])
    if not v: continue
    for key, q in (("p50", 0.50), ("p99", 0.99)):
        print(sys.argv[2], "lat_%s_%s" % (name, key), v[min(len(v) - 1, int(q * len(v)))] / 1000)
    print(sys.argv[2], "lat_%s_max" % name, v[-1] / 1000)
    print(sys.argv[2], "lat_%s_n" % name, len(v))
PY
        done
        stop_redsocks
        return 0
    fi
    for i in $(seq "$repeat"); do
        if [[ $setup_only != 1 ]]; then
            local pattern machine_before softirq_before machine_after softirq_after rate key background started ended after
            for rate in $rates; do
                shape "$rate"
                for pattern in $patterns; do
                    # Keys: the pattern, and its rate where shaped (down@1gbit).
                    key=$pattern
                    [[ $rate == 0 ]] || key=$pattern@$rate
                    background=$(background_rate)
                    before=$(ticks_of "${relay:-$danted_pid}")
                    machine_before=$(machine_ticks); softirq_before=$(softirq_ticks); started=$(now_seconds)
                    run_load "${bulk_case[$pattern]}" "$@"
                    # Read at once, before any helper of the bench runs.
                    machine_after=$(machine_ticks); softirq_after=$(softirq_ticks); ended=$(now_seconds)
                    after=$(ticks_of "${relay:-$danted_pid}")
                    value=$(case_counter bytes_per_second)
                    record "$row" "mbs_$key" "$(python3 -c "print($value / 1e6)")"
                    record "$row" "cpu_gib_$key" "$(python3 -c "print(($after - $before) / $hz)")"
                    # Each transfer is 1 GiB: seconds of CPU are seconds per GiB.
                    record "$row" "machine_gib_$key" "$(python3 -c "print(max(0, $machine_after - $machine_before - $background * ($ended - $started)) / $hz)")"
                    record "$row" "softirq_gib_$key" "$(python3 -c "print(($softirq_after - $softirq_before) / $hz)")"
                done
            done
            shape 0
        fi
        [[ ${KV_BENCH_BULK_ONLY:-0} == 1 ]] && continue
        clear_time_wait
        before=$(ticks_of "${relay:-$danted_pid}")
        # shellcheck disable=SC2046
        user_before=$(user_ticks $(family "${relay:-$danted_pid}"))
        app_before=${app:+$(ticks_of "$app")}
        local sleeps_before stat_pid=""
        sleeps_before=$(sleeps_of "${relay:-$danted_pid}")
        if [[ $count_syscalls == 1 ]]; then
            # perf stat attaches to every thread of the process; given a moment to do so.
            perf stat -x, -e "$(IFS=,; echo "${syscall_events[*]}")" -p "${relay:-$danted_pid}" -o "$tmp/syscalls" &
            stat_pid=$!
            sleep 0.5
        fi
        run_load ^BM_1000Short "$@"
        value=$(case_counter connections_per_second)
        if [[ -n $stat_pid ]]; then
            kill -INT "$stat_pid"
            wait "$stat_pid" || true
            # Lines "count,,event,...": per connection, keyed by the system call's name.
            python3 - "$tmp/syscalls" "$row" >>"$results" <<'PY'
import sys
for line in open(sys.argv[1]):
    fields = line.strip().split(",")
    if len(fields) < 3 or not fields[0].isdigit(): continue
    name = fields[2].split(":")[-1].replace("sys_enter_", "").replace("sys_enter", "all")
    print(sys.argv[2], "sys_" + name, int(fields[0]) / 3000)
PY
        fi
        record "$row" conns "$value"
        record "$row" sleeps_conn "$(python3 -c "print(($(sleeps_of "${relay:-$danted_pid}") - $sleeps_before) / 3000)")"
        # 3 rounds of 1,000 connections in one case
        record "$row" cpu_kconn "$(python3 -c "print(($(ticks_of "${relay:-$danted_pid}") - $before) / $hz / 3)")"
        # shellcheck disable=SC2046
        record "$row" user_kconn "$(python3 -c "print(($(user_ticks $(family "${relay:-$danted_pid}")) - $user_before) / $hz / 3)")"
        if [[ -n $app ]]; then
            record "$row" app_kconn "$(python3 -c "print(($(ticks_of "$app") - $app_before) / $hz / 3)")"
        fi
    done
}

# Opens KV_BENCH_HOLD relayed connections; records the relay's resident memory with them and after they closed.
idle_memory() {  # row pid
    local row=$1 pid=$2 before after closed
    before=$(rss "$pid")
    mkfifo "$tmp/hold.in"
    ip netns exec "$client" env KV_BENCH_TARGET=10.99.0.2:9000 "$load" hold "$hold_count" <"$tmp/hold.in" >"$tmp/hold.out" 2>&1 &
    local holder=$!
    exec 5>"$tmp/hold.in"
    for _ in $(seq $(( 600 + hold_count / 5 ))); do grep -q ready "$tmp/hold.out" 2>/dev/null && break; sleep 0.05; done
    # Read once they are idle: the kernel relay joins a pair a moment after it opened.
    sleep 1
    after=$(rss "$pid")
    exec 5>&-
    # A holder still connecting reads no end of input: it is ended.
    grep -q ready "$tmp/hold.out" || { echo "$row: the connections did not open in time" >&2; kill "$holder"; }
    wait "$holder" || true
    sleep 6  # the relay notices the ends; finished connections leave its table after 5 s
    closed=$(rss "$pid")
    echo "$row: $(cat "$tmp/hold.out"); RSS ${before} KiB -> ${after} KiB with them -> ${closed} KiB after" >&2
    record "$row" idle_bytes "$(( (after - before) * 1024 / hold_count ))"
    record "$row" kept_bytes "$(( (closed - before) * 1024 / hold_count ))"
    record "$row" rss_before "$before"
    record "$row" rss_with "$after"
    record "$row" rss_after "$closed"
    if (( ${KV_BENCH_SOAK:-0} > 6 )); then
        sleep $(( KV_BENCH_SOAK - 6 ))
        record "$row" rss_soak "$(rss "$pid")"
    fi
    rm -f "$tmp/hold.in"
}

# The name flood through the extension's captured DNS; records its resident memory before, at the
# end, KV_BENCH_SOAK s after (60 unless given) and after the tunnel stopped.
flood_memory() {  # row pid
    local row=$1 pid=$2 before peak settled stopped lost
    before=$(rss "$pid")
    lost=$(inc dnsperf -s 10.99.0.2 -d "$tmp/flood.queries" -n 1 -c 4 -q 500 -Q "${KV_BENCH_FLOOD_QPS:-20000}" -t 3 2>&1 |
        awk '/Queries lost:/ {print $3}')
    peak=$(rss "$pid")
    sleep "${KV_BENCH_SOAK:-60}"  # the measured quantity: what is still held after the quiet period
    settled=$(rss "$pid")
    python3 - "$tmp/run/provider-control.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(45)
s.connect(sys.argv[1])
s.sendall(b'{"command":"stop"}\n')
s.makefile(encoding="utf-8").readline()
PY
    stopped=$(rss "$pid")
    echo "$row: $flood names, ${lost:-?} lost; RSS ${before} KiB -> ${peak} KiB at the end -> ${settled} KiB ${KV_BENCH_SOAK:-60} s after -> ${stopped} KiB stopped" >&2
    record "$row" flood_before "$before"
    record "$row" flood_peak "$peak"
    record "$row" flood_settled "$settled"
    record "$row" flood_stopped "$stopped"
}

# The same transfers straight to the server: what the load client and the server cost the machine,
# which the whole CPU of a relayed row is counted beside.
direct_row="capture off (direct) -> server"
if [[ $dns_only != 1 && $latency != 1 && $setup_only != 1 ]]; then
    measure "$direct_row" "" "" KV_BENCH_TARGET=10.99.0.2:9000
fi
if [[ $dns_only != 1 && $latency != 1 && $handback != 1 ]]; then
    measure "SOCKS5 client -> danted (no capture)" "" "" \
        KV_BENCH_TARGET=10.99.0.2:9000 KV_BENCH_SOCKS=10.99.0.2:1081::
fi

# ---- redsocks
start_redsocks() {  # socks-port login password server-port; sets rs_pid
    local port=$1 login=$2 password=$3 target=$4
    cat >"$tmp/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = 10.99.0.2; port = $port; type = socks5; ${login:+login = "$login"; password = "$password";} }
CONF
    ip netns exec "$client" redsocks -c "$tmp/redsocks.conf" >/dev/null 2>&1 & rs_pid=$!
    inc nft -f - <<NFT
table ip kvbench {
    chain out { type nat hook output priority -100; ip daddr 10.99.0.2 tcp dport $target redirect to :12345; }
}
NFT
    wait_port 127.0.0.1 12345
}
stop_redsocks() {
    inc nft delete table ip kvbench
    kill "$rs_pid"
    wait "$rs_pid" 2>/dev/null || true
}
redsocks_rows() {  # row socks-port login password
    local row=$1 port=$2 login=$3 password=$4 rs_pid
    start_redsocks "$port" "$login" "$password" 9000
    # Past about 7,500 held connections redsocks stopped accepting here: its row holds 1,000 at most.
    if [[ $port == 1081 && $setup_only != 1 && ${KV_BENCH_BULK_ONLY:-0} != 1 ]] && (( hold_count <= 1000 )); then
        idle_memory redsocks "$rs_pid"
    fi
    measure "$row" "$rs_pid" "" KV_BENCH_TARGET=10.99.0.2:9000
    stop_redsocks
}

# ---- kestrelvane
kestrelvane_rows() {  # row socks-port auth-xml [extension] [relay]
    local row=$1 port=$2 auth=$3 ext=${4:-$ext} relay=${5:-splice} ext_pid app_pid
    # The latency rows relay a port of their own beside redsocks's.
    local ext_port=9000
    [[ $latency == 1 ]] && ext_port=9001
    # The flood's names are named by a rule of their own: their answers teach the capture.
    local flood_rule="" ext_env=()
    if (( flood > 0 )); then
        flood_rule="<Rule><enabled>true</enabled><Name>flood</Name><Action><type>Proxy</type>s</Action><Ports>443</Ports><Targets>*.flood.bench</Targets></Rule>"
        ext_env=(KV_EXT_LEARNED_HOST_TTL_FLOOR_MS="${KV_EXT_LEARNED_HOST_TTL_FLOOR_MS:-30000}")
    fi
    cat >"$tmp/profile.ppx" <<XML
<ProxyProfile><ProxyList><Proxy><id>s</id><type>SOCKS5</type><Options/><Port>$port</Port><Address>10.99.0.2</Address>$auth</Proxy></ProxyList><RuleList>${bench_rules:-<Rule><enabled>true</enabled><Name>bench</Name><Action><type>Proxy</type>s</Action><Ports>$ext_port</Ports><Targets>10.99.0.2</Targets></Rule>}$flood_rule</RuleList></ProxyProfile>
XML
    rm -rf "$tmp/run"
    mkdir -m 700 "$tmp/run"
    local supervisor_pid="" ran
    # RelayLoad plays the application: the extension lets only the programs it names link.
    local app_program
    app_program=$(realpath "$load")
    if [[ $as_root == 1 ]]; then
        nsenter --net="/run/netns/$client" env KESTRELVANE_RUN_DIR="$tmp/run" KESTRELVANE_APP_PROGRAM="$app_program" KV_EXT_RELAY="$relay" "${ext_env[@]}" "$ext" >"$tmp/ext.out" 2>&1 &
        ext_pid=$!
        for _ in $(seq 100); do [[ -S $tmp/run/provider-control.sock ]] && break; sleep 0.05; done
        ran=$(sed -n 's/^kestrelvane-ext: \(转发方式: .*\)/\1/p' "$tmp/ext.out")
    else
        # As installed: the supervisor runs it with the capabilities the unit grants. nsenter, not
        # `ip netns exec` (which mounts a sysfs of its own): the extension sees the cgroups.
        # The supervisor answers only the programs named: RelayLoad, and the python3 of ask_supervisor.
        nsenter --net="/run/netns/$client" env KESTRELVANE_APP_PROGRAM="$app_program:$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')" KV_EXT_RELAY="$relay" "${ext_env[@]}" "$supervisor" --foreground --run-dir "$tmp/run" \
            --extension "$ext" --app-user 0 >"$tmp/supervisor.out" 2>&1 & supervisor_pid=$!
        for _ in $(seq 100); do [[ -S $tmp/run/supervisor.sock ]] && break; sleep 0.05; done
        [[ -S $tmp/run/supervisor.sock ]] || { echo "the supervisor did not start: $(cat "$tmp/supervisor.out")" >&2; exit 1; }
        ask_supervisor awaitReady >/dev/null
        read -r ext_pid ran < <(ask_supervisor status | python3 -c '
import json, sys
a = json.load(sys.stdin)
print(a.get("extensionPid"), a.get("extensionStatus"))')
    fi
    # Which relay the extension says runs (a fall back to splice gives its reason).
    echo "$row: ${ran:-no relay reported}" >&2
    record "$row" ran_kernel "$([[ $ran == *kernel* ]] && echo 1 || echo 0)"
    mkfifo "$tmp/app.in"
    ip netns exec "$client" "$load" app "$tmp/run" "$tmp/profile.ppx" <"$tmp/app.in" >"$tmp/app.out" 2>&1 & app_pid=$!
    exec 4>"$tmp/app.in"
    for _ in $(seq 100); do grep -q started "$tmp/app.out" 2>/dev/null && break; sleep 0.05; done
    grep -q started "$tmp/app.out" || { echo "the tunnel did not start: $(cat "$tmp/app.out")" >&2; exit 1; }
    if [[ $port == 1081 && $setup_only != 1 && ${KV_BENCH_BULK_ONLY:-0} != 1 ]]; then idle_memory "${row% -> *}" "$ext_pid"; fi
    local perf_pid=""
    if [[ -n ${KV_BENCH_PERF:-} && -z ${4:-} ]]; then
        perf record ${KV_BENCH_PERF_FLAGS:--g} -p "$ext_pid" -o "$KV_BENCH_PERF.$port" >/dev/null 2>&1 & perf_pid=$!
        pids+=("$perf_pid")
    fi
    measure "$row" "$ext_pid" "$app_pid" KV_BENCH_TARGET=10.99.0.2:$ext_port
    if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
    # Last: it stops the tunnel.
    if (( flood > 0 )) && [[ $port == 1081 ]]; then flood_memory "${row% -> *}" "$ext_pid"; fi
    exec 4>&-
    wait "$app_pid" 2>/dev/null || true
    if [[ -n $supervisor_pid ]]; then
        kill "$supervisor_pid" 2>/dev/null || true  # stops the extension
        wait "$supervisor_pid" 2>/dev/null || true
    else
        kill "$ext_pid" 2>/dev/null || true
        wait "$ext_pid" 2>/dev/null || true
    fi
    rm -f "$tmp/app.in"
}

relays=${KV_BENCH_RELAYS:-splice kernel}
# The baseline build's row runs just before the same relay's row of this build.
baseline_ext=${KV_BENCH_BASELINE:+$KV_BENCH_BASELINE/extension/kestrelvane-ext}
if [[ $handback == 1 ]]; then
    # The load's own connections straight to the server, then the same through the hand-back: a
    # rule that names RelayLoad and a host captures every connection of it, and the one to the
    # server, which the rule does not take, goes back to its destination.
    for relay in $relays; do
        bench_rules="<Rule><enabled>true</enabled><Name>handback</Name><Applicaitons>RelayLoad</Applicaitons><Action><type>Block</type></Action><Targets>other.bench</Targets></Rule>" \
            kestrelvane_rows "kestrelvane-ext hand-back ($relay) -> server" 1081 "" "" "$relay"
    done
elif [[ $dns_only != 1 ]]; then
[[ $latency == 1 ]] || redsocks_rows "redsocks -> danted" 1081 "" ""
for relay in $relays; do
    if [[ -n $baseline_ext ]]; then
        kestrelvane_rows "kestrelvane-ext (baseline $relay) -> danted" 1081 "" "$baseline_ext" "$relay"
    fi
    kestrelvane_rows "kestrelvane-ext ($relay) -> danted" 1081 "" "" "$relay"
    # KV_BENCH_PROC_IDENTITY=1: the same row with processes identified through /proc alone.
    if [[ ${KV_BENCH_PROC_IDENTITY:-0} == 1 ]]; then
        KV_EXT_IDENTITY_CGROUP=off kestrelvane_rows "kestrelvane-ext ($relay, /proc identity) -> danted" 1081 "" "" "$relay"
    fi
done
if [[ $setup_only != 1 && $memory_only != 1 && ${KV_BENCH_MICROSOCKS:-1} != 0 ]]; then
    redsocks_rows "redsocks -> microsocks" 1080 kv bench-pw
    microsocks_auth="<Authentication><enabled>true</enabled><Username>kv</Username><Password>bench-pw</Password></Authentication>"
    for relay in $relays; do
        if [[ -n $baseline_ext ]]; then
            kestrelvane_rows "kestrelvane-ext (baseline $relay) -> microsocks" 1080 "$microsocks_auth" "$baseline_ext" \
                "$relay"
        fi
        kestrelvane_rows "kestrelvane-ext ($relay) -> microsocks" 1080 "$microsocks_auth" "" "$relay"
    done
fi
fi

dns_rows() {  # bench-binary row-suffix
    "$1" --benchmark_filter='Dnsmasq|FakeAnswersThroughCapture/' --benchmark_format=json 2>/dev/null >"$tmp/dns.json" || true
    python3 - "$tmp/dns.json" "$2" >>"$results" <<'PY'
import json, sys
try:
    for b in json.load(open(sys.argv[1]))["benchmarks"]:
        row = ("dnsmasq (cache)" if "Dnsmasq" in b["name"] else "kestrelvane-ext fake answers") + sys.argv[2]
        if not b.get("error_occurred"):
            for key, counter in (("qps", "qps"), ("cpu_us", "cpu_us_per_answer"), ("syscalls", "syscalls_per_answer"),
                                 ("allocs", "allocs_per_answer")):
                if counter in b: print(row, key, b[counter])
except Exception:
    pass
PY
}
if [[ $setup_only != 1 && $memory_only != 1 && ${KV_BENCH_DNS:-1} != 0 && -x $build/bench/RemoteDNSBench ]]; then
    baseline_dns=${KV_BENCH_BASELINE:+$KV_BENCH_BASELINE/bench/RemoteDNSBench}
    for _ in $(seq "$repeat"); do
        if [[ -n $baseline_dns && -x $baseline_dns ]]; then dns_rows "$baseline_dns" " (baseline)"; fi
        dns_rows "$build/bench/RemoteDNSBench" ""
    done
fi

python3 - "$results" "${group:+group}" <<'PY'
import statistics, sys
from collections import defaultdict
values = defaultdict(lambda: defaultdict(list))
order = []
for line in open(sys.argv[1]):
    *row, key, value = line.split()
    row = " ".join(row)
    if row not in order: order.append(row)
    values[row][key].append(float(value))
def med(row, key):
    v = values.get(row, {}).get(key)
    return statistics.median(v) if v else None
def cell(row, key, ref, fmt, higher_better=True):
    v = med(row, key)
    if v is None: return "-"
    r = med(ref, key) if ref else None
    text = fmt.format(v)
    if r and ref != row: text += " ({:.2f}x)".format(v / r)
    return text
paths = [row for row in order if not row.startswith(("dnsmasq", "kestrelvane-ext fake")) and " -> " in row]
def reference(row): return "redsocks -> microsocks" if "microsocks" in row else "redsocks -> danted"
def ran(row):
    v = med(row, "ran_kernel")
    return "-" if v is None else ("kernel" if v == 1 else "splice")
timed = [row for row in order if values[row].get("lat_ours_p50")]
if timed:
    def each(row, key): return ", ".join("{:.2f}".format(x) for x in values[row][key])
    def to_redsocks(row, q):
        v, r = med(row, "lat_ours_" + q), med(row, "lat_redsocks_" + q)
        return "-" if v is None or not r else "{:.2f}x".format(v / r)
    print("\n| extension row | direct p50 / p99 ms | redsocks p50 ms | extension p50 ms | p50 to redsocks "
          "| redsocks p99 ms | extension p99 ms | p99 to redsocks | slowest ms: redsocks / extension "
          "| CPU ms per connection: redsocks / extension |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in timed:
        print("| {} | {} / {} | {} | {} | {} | {} | {} | {} | {} / {} | {} / {} |".format(
            row, cell(row, "lat_direct_p50", None, "{:.2f}"), cell(row, "lat_direct_p99", None, "{:.2f}"),
            each(row, "lat_redsocks_p50"), each(row, "lat_ours_p50"), to_redsocks(row, "p50"),
            each(row, "lat_redsocks_p99"), each(row, "lat_ours_p99"), to_redsocks(row, "p99"),
            cell(row, "lat_redsocks_max", None, "{:.1f}"), cell(row, "lat_ours_max", None, "{:.1f}"),
            each(row, "lat_redsocks_cpu"), each(row, "lat_ours_cpu")))
    print("(each round: {:.0f} connections to each port, one at a time, in turn: connect, 100 bytes from the server, its end;"
          " values of each round, ratios of the rounds' medians)".format(med(timed[0], "lat_ours_n") or 0))
    sys.exit(0)
off = "capture off (direct) -> server"
names = {"up16k": "upload, 16 KiB writes", "up1m": "upload, 1 MiB writes", "down": "download", "par8": "8 uploads at once",
         "down4": "4 downloads at once", "down16": "16 downloads at once"}
socks_direct = "SOCKS5 client -> danted (no capture)"
def whole(row, key):
    # What the relay costs the machine: the row's CPU beside the same transfer without it (through
    # danted, the SOCKS5 client's own row: danted's CPU is not the relay's).
    base = socks_direct if "danted" in row and row != socks_direct and med(socks_direct, "machine_gib_" + key) is not None else off
    v, d = med(row, "machine_gib_" + key), med(base, "machine_gib_" + key)
    return None if v is None or d is None else v - d
def to_ref(row, key, ref):
    v, r = med(row, key), med(ref, key)
    return "-" if v is None or not r else "{:.2f}x".format(v / r)
def bulk_table(rows, ref_of):
    keys = []
    for row in [off] + rows:
        for key in values[row]:
            if key.startswith("mbs_") and key[4:] not in keys: keys.append(key[4:])
    order_of = {p: i for i, p in enumerate(names)}
    keys.sort(key=lambda k: (k.partition("@")[2] != "", k.partition("@")[2], order_of.get(k.partition("@")[0], 99)))
    if not keys: return
    print("\n| pattern | link | path | relay ran | MB/s | to the capture off | process CPU s per GiB | whole CPU s per GiB, relay's share |")
    print("|---|---|---|---|---|---|---|---|")
    for key in keys:
        pattern, _, rate = key.partition("@")
        for row in [off] + rows:
            if med(row, "mbs_" + key) is None: continue
            ref = ref_of(row)
            w, r = whole(row, key), whole(ref, key) if ref else None
            share = "-" if row == off or w is None else "{:.2f}".format(w)
            if row != ref and r and w is not None and r > 0: share += " ({:.2f}x)".format(w / r)
            print("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
                names.get(pattern, pattern), rate or "unshaped", row, ran(row), cell(row, "mbs_" + key, None if ref == off else ref, "{:.0f}"),
                "-" if row == off else to_ref(row, "mbs_" + key, off),
                "-" if row == off else cell(row, "cpu_gib_" + key, None, "{:.3f}"), share))
    print("(each 1 GiB; process CPU: the relaying process alone; whole CPU: " +
          ("the run's processes (its cgroup, with the soft interrupts in their context) and the kernel's workers and"
           " softirq threads, these less their rate just before" if grouped else
           "the machine's busy time in /proc/stat less its rate just before") +
          ", less the same transfer straight to the server (for rows through danted: the SOCKS5 client's own transfer through it);"
          " ratios in brackets: to " +
          ("the capture off" if handed else "redsocks through the same server") + " in this run)")
grouped = len(sys.argv) > 2 and sys.argv[2] == "group"
handed = [row for row in order if "hand-back" in row]
if handed:
    bulk_table(handed, lambda row: off)
    sys.exit(0)
print("\n| path | relay ran | MB/s | conn/s | CPU s per GiB | machine CPU s per GiB | softirq s per GiB | CPU s per 1,000 conns | of it user space | sleeps per conn | app CPU s per 1,000 conns |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for row in paths:
    ref = reference(row)
    print("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(row, ran(row), cell(row, "mbs_up1m", ref, "{:.0f}"), cell(row, "conns", ref, "{:.0f}"),
          cell(row, "cpu_gib_up1m", ref, "{:.2f}"), cell(row, "machine_gib_up1m", ref, "{:.2f}"), cell(row, "softirq_gib_up1m", ref, "{:.2f}"),
          cell(row, "cpu_kconn", ref, "{:.2f}"), cell(row, "user_kconn", ref, "{:.2f}"), cell(row, "sleeps_conn", None, "{:.1f}"),
          cell(row, "app_kconn", None, "{:.2f}")))
print("(bulk: one 1 GiB upload in 1 MiB writes; ratio in brackets: to redsocks through the same server)")
counted = [row for row in paths if values[row].get("sys_all")]
if counted:
    calls = ["readlinkat", "getdents64", "epoll_ctl", "epoll_wait", "futex", "splice", "setsockopt", "bpf"]
    print("\n| path | system calls per conn | " + " | ".join(calls) + " | sleeps per conn |")
    print("|---|---|" + "---|" * len(calls) + "---|")
    for row in counted:
        print("| {} | {} | ".format(row, cell(row, "sys_all", None, "{:.1f}")) +
              " | ".join(cell(row, "sys_" + c, None, "{:.2f}") for c in calls) + " | {} |".format(cell(row, "sleeps_conn", None, "{:.2f}")))
    print("(perf stat over the short connections: the relaying process's threads, per connection)")
shown = [p for p in names if any(values[row].get("mbs_" + p) for row in paths)]
if shown:
    print("\n| path | relay ran | " + " | ".join("{} MB/s | CPU s per GiB".format(names[p]) for p in shown) + " |")
    print("|---|---|" + "---|---|" * len(shown))
    for row in paths:
        ref = reference(row)
        print("| {} | {} | ".format(row, ran(row)) + " | ".join(
            "{} | {}".format(cell(row, "mbs_" + p, ref, "{:.0f}"), cell(row, "cpu_gib_" + p, ref, "{:.2f}")) for p in shown) + " |")
    print("(each 1 GiB; CPU of the relaying process; ratio in brackets: to redsocks through the same server)")
    bulk_table([row for row in paths if row != off], reference)
def ratio(row, key, idle):
    v, i = med(row, key), med(row, idle)
    return "-" if v is None or not i else "{:.2f}x".format(v / i)
print("\n| relay | bytes per idle relayed connection | bytes kept after they closed | RSS KiB before / with them / 6 s after / soak | soak to before |")
print("|---|---|---|---|---|")
for row in order:
    if " -> " in row or "idle_bytes" not in values[row]: continue
    rss = " / ".join(cell(row, k, None, "{:.0f}") for k in ("rss_before", "rss_with", "rss_after", "rss_soak"))
    print("| {} | {} | {} | {} | {} |".format(row, cell(row, "idle_bytes", "redsocks", "{:.0f}"), cell(row, "kept_bytes", None, "{:.0f}"), rss,
                                          ratio(row, "rss_soak", "rss_before")))
flooded = [row for row in order if "flood_before" in values[row]]
if flooded:
    print("\n| name flood | RSS KiB before / at the end / soak / tunnel stopped | soak to before | stopped to before |")
    print("|---|---|---|---|")
    for row in flooded:
        rss = " / ".join(cell(row, k, None, "{:.0f}") for k in ("flood_before", "flood_peak", "flood_settled", "flood_stopped"))
        print("| {} | {} | {} | {} |".format(row, rss, ratio(row, "flood_settled", "flood_before"), ratio(row, "flood_stopped", "flood_before")))
if "dnsmasq (cache)" in values:
    print("\n| DNS | answers/s | CPU µs per answer | system calls per answer | allocations per answer |")
    print("|---|---|---|---|---|")
    for suffix in (" (baseline)", ""):
        ref = "dnsmasq (cache)" + suffix
        if ref not in values: continue
        for row in (ref, "kestrelvane-ext fake answers" + suffix):
            print("| {} | {} | {} | {} | {} |".format(row, cell(row, "qps", ref, "{:.0f}"), cell(row, "cpu_us", ref, "{:.2f}"),
                                                     cell(row, "syscalls", None, "{:.2f}"),
                                                     cell(row, "allocs", None, "{:.2f}") if "dnsmasq" not in row else "-"))
    print("(ratio in brackets: to dnsmasq answering in the same run)")
PY
