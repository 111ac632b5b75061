#!/usr/bin/env bash
# A neighbour for the test suite: a real extension in a network namespace of its own, its
# connect-time programs attached at the machine's cgroup v2 root, capturing by a profile that
# names applications. Whatever the tests run beside it must behave as without it.
# Usage: neighbour.sh start [kestrelvane-ext]   (default: build/extension/kestrelvane-ext)
#        neighbour.sh check                     fails unless the neighbour still runs and its rules
#                                               hold in its namespace
#        neighbour.sh stop                      ends it; fails if a program of it stays attached
# State in $KV_NEIGHBOUR_DIR (default /tmp/kv-neighbour). Needs root, ip, nft, nsenter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KV_NEIGHBOUR_DIR:-/tmp/kv-neighbour}

say() { echo "neighbour: $*" >&2; }
fail() {
    say "$*"
    [[ -f $dir/ext.out ]] && tail -n 20 "$dir/ext.out" >&2
    exit 1
}
# At start: says why, then ends what was started.
abandon() {
    say "$*"
    [[ -f $dir/ext.out ]] && tail -n 20 "$dir/ext.out" >&2
    stop >/dev/null 2>&1 || true
    exit 1
}
running() { [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; }
netns() { cat "$dir/netns"; }
table() { ip netns exec "$(netns)" nft list table inet kestrelvane 2>/dev/null; }
# The table the neighbour loads from its profile.
captures() { [[ $(table) == *"chain output_nat"* ]]; }
# Whether its table captures by application class (the connect-time programs run).
by_class() { [[ $(table) == *"meta mark & 0xfff00010 == 0x6b800010"* ]]; }
# BPF links attached at the cgroup v2 root ("?" where bpftool cannot list them).
root_links() {
    local mount
    mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
    [[ -n $mount ]] && command -v bpftool >/dev/null || { echo "?"; return; }
    bpftool -j link show 2>/dev/null | python3 -c '
import json, sys
root = int(sys.argv[1])
print(sum(1 for link in json.load(sys.stdin) if link.get("cgroup_id") == root))' "$(stat -c %i "$mount")" 2>/dev/null ||
        echo "?"
}

start() {
    local ext=${1:-$root/build/extension/kestrelvane-ext}
    [[ -x $ext ]] || fail "no extension at $ext (build it first)"
    [[ $(id -u) == 0 ]] || fail "needs root"
    running && fail "already running (pid $(cat "$dir/pid")); stop it first"
    rm -rf "$dir"
    mkdir -p "$dir/state"
    mkdir -m 700 "$dir/run"
    root_links >"$dir/links-before"
    local ns=kvneighbour-$$
    ip netns add "$ns"
    echo "$ns" >"$dir/netns"
    ip -n "$ns" link set lo up
    # A network the rules name, where nothing answers: a connection there is made only when the
    # capture takes it.
    { ip -n "$ns" link add kvn0 type veth peer name kvn1 && ip -n "$ns" addr add 10.77.0.1/24 dev kvn0 &&
        ip -n "$ns" link set kvn0 up && ip -n "$ns" link set kvn1 up; } || abandon "cannot make its network"
    readlink -f /usr/bin/python3 >"$dir/python"
    cp "$(cat "$dir/python")" "$dir/kvbystander"
    # Rules that name applications (curl, python3*) and one for every application (a host name,
    # so that DNS is captured and link-local DNS redirected in its namespace).
    local rules='<Rule><enabled>true</enabled><Name>Curl</Name><Applicaitons>curl</Applicaitons><Action><type>Proxy</type>p</Action><Targets></Targets></Rule>'
    rules+='<Rule><enabled>true</enabled><Name>Python</Name><Applicaitons>python3*</Applicaitons><Action><type>Block</type></Action><Targets>10.77.0.2;fd77::2</Targets></Rule>'
    rules+='<Rule><enabled>true</enabled><Name>Host</Name><Action><type>Block</type></Action><Targets>neighbour.test</Targets></Rule>'
    printf '%s' "<ProxyProfile><ProxyList><Proxy><id>p</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>127.0.0.1</Address></Proxy></ProxyList><RuleList>$rules</RuleList></ProxyProfile>" \
        >"$dir/run/applied-profile"
    chmod 600 "$dir/run/applied-profile"
    # nsenter, not `ip netns exec`: the extension sees the machine's cgroup hierarchy and
    # attaches at its root.
    setsid nsenter --net="/run/netns/$ns" env -u KV_EXT_IDENTITY_CGROUP KESTRELVANE_RUN_DIR="$dir/run" \
        XDG_STATE_HOME="$dir/state" "$ext" >"$dir/ext.out" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    local tries
    for tries in $(seq 400); do
        captures && break
        running || abandon "the extension ended at start"
        sleep 0.05
    done
    captures || abandon "the extension did not load its table in 20 s"
    # Without cgroup v2 or BPF the neighbour still captures, by its table alone.
    if ! grep -q '进程识别: BPF' "$dir/ext.out" || ! by_class; then
        say "runs without its connect-time programs: $(grep -o '进程识别: [^;]*' "$dir/ext.out" | head -n 1)"
    fi
    say "running (pid $(cat "$dir/pid"), namespace $ns; BPF links at the cgroup root: $(cat "$dir/links-before") before, $(root_links) now)"
}

# Whether a connection of the given python to 10.77.0.2:80 in the neighbour's namespace is
# made (the capture took it: the Block rule names python3*) or not (nothing answers there).
probe() {
    nsenter --net="/run/netns/$(netns)" "$1" -c '
import socket
s = socket.socket()
s.settimeout(1.5)
print("captured" if s.connect_ex(("10.77.0.2", 80)) == 0 else "not captured")' 2>/dev/null || echo "did not run"
}

check() {
    [[ -f $dir/pid ]] || fail "was not started"
    running || fail "ended while the tests ran"
    captures || fail "runs, but its table is gone"
    # Its own rules still hold in its namespace: python3 is captured, another program is not
    # (where the connect-time programs run; without them every application is captured).
    local named bystander
    named=$(probe "$(cat "$dir/python")")
    [[ $named == captured ]] || fail "its Block rule for python3 no longer takes python3's connection ($named)"
    if by_class; then
        bystander=$(probe "$dir/kvbystander")
        [[ $bystander == "not captured" ]] || fail "a program no rule names is captured ($bystander)"
    fi
    say "still running and capturing by its own rules (pid $(cat "$dir/pid"))"
}

stop() {
    if [[ ! -f $dir/pid ]]; then
        [[ -f $dir/netns ]] && ip netns del "$(netns)" 2>/dev/null || true
        rm -rf "$dir"
        say "not started; nothing to stop"
        return 0
    fi
    local pid status=0 tries
    pid=$(cat "$dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"
        for tries in $(seq 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        if kill -0 "$pid" 2>/dev/null; then
            say "did not end within 10 s of SIGTERM; killed"
            kill -KILL "$pid" 2>/dev/null || true
            status=1
        fi
    fi
    local before after
    before=$(cat "$dir/links-before" 2>/dev/null || echo "?")
    after=$(root_links)
    if [[ $before != "?" && $after != "?" && $after -gt $before ]]; then
        say "$((after - before)) more BPF links at the cgroup root than before the neighbour started"
        status=1
    fi
    [[ -f $dir/netns ]] && ip netns del "$(netns)" 2>/dev/null || true
    rm -rf "$dir"
    [[ $status == 0 ]] && say "stopped"
    return $status
}

case "${1:-}" in
    start) shift; start "$@" ;;
    check) check ;;
    stop) stop ;;
    *) echo "usage: neighbour.sh start [kestrelvane-ext] | check | stop" >&2; exit 2 ;;
esac
