#!/usr/bin/env bash
# The capture tried as a user would on a dual-stack network, by hand (not a CI test). Two
# network namespaces: a client and its network (dnsmasq with A and AAAA records, danted, web
# servers on IPv4, IPv6 and a link-local address, a QUIC host that counts datagrams).
#  1. Times curl and headless Chromium with the capture off and on, for applications that the
#     profile's rule (Proxy, one application, no targets) does not name, alone and beside a Block
#     rule by host name for every application: a name whose IPv6
#     address drops everything and whose IPv4 address answers, a closed port, a link-local
#     server (curl only: Chromium takes no scoped address), a dual-stack name that works.
#  2. Checks that Block and Proxy rules that name Chromium and a UDP sender hold for QUIC:
#     Chromium with forced QUIC, Chromium that learns HTTP/3 from the proxied page's Alt-Svc,
#     and a plain UDP sender (a copy of python3 under the rule's name), beside python3 itself,
#     which no rule names.
#  3. Block and Proxy rules that name curl, 1,000 requests each (KV_TRIAL_REQUESTS), beside a
#     second instance (scripts/neighbour.sh), then what stays after the quit.
# Usage: tests/e2e/dual-stack-trial.sh [build-dir]   (default: build-dev, else build)
# KV_TRIAL_PARTS=4 runs only part 4 (a list of the parts to run); KV_TRIAL_KEEP=FILE keeps the
# extension's output of part 4 there.
# Needs root, cgroup v2, nft, dnsmasq, danted, curl, dig, chromium, python3, openssl.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-dev}
[[ -d $build ]] || build=$root/build
ext=$(cd "$build" && pwd)/extension/kestrelvane-ext
[[ -x $ext ]] || { echo "missing $ext (build first)" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "needs root (namespaces, nftables, cgroups)" >&2; exit 2; }
for tool in ip nft nsenter dnsmasq danted curl dig chromium python3 openssl; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
cgroot=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[[ -n $cgroot ]] || { echo "no cgroup v2 hierarchy" >&2; exit 2; }

client=kvtrial-c-$$
net=kvtrial-n-$$
tmp=$(mktemp -d)
cg=$cgroot/kvtrial-$$
pids=()
ext_pid=""
cleanup() {
    trap - EXIT INT TERM HUP
    local pid
    for pid in "${pids[@]}" $ext_pid $(ip netns pids "$client" 2>/dev/null) $(ip netns pids "$net" 2>/dev/null); do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    [[ ${neighbour:-0} == 1 ]] && bash "$root/scripts/neighbour.sh" stop >/dev/null 2>&1
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$net" 2>/dev/null || true
    rm -rf "/etc/netns/$client" "$tmp"
    rmdir "$cg" 2>/dev/null || true
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

ip netns add "$client"
ip netns add "$net"
# Addresses final at once: a browser reads a late one as a change of network mid-request.
for ns in "$client" "$net"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
done
ip -n "$client" link set lo up
ip -n "$net" link set lo up
ip -n "$client" link add kvt0 type veth peer name kvt1 netns "$net"
ip -n "$client" addr add 10.88.0.1/24 dev kvt0
ip -n "$client" addr add 2001:db8:88::1/64 dev kvt0 nodad
ip -n "$client" addr add fe80::88:1/64 dev kvt0 nodad
ip -n "$net" addr add 10.88.0.2/24 dev kvt1
ip -n "$net" addr add 10.88.0.3/32 dev kvt1
for address in 2001:db8:88::2/64 2001:db8:88::3/128 2001:db8:88::dead/128 fe80::88:2/64; do
    ip -n "$net" addr add "$address" dev kvt1 nodad
done
ip -n "$client" link set kvt0 up
ip -n "$net" link set kvt1 up
ip -n "$client" route add default via 10.88.0.2
ip -n "$client" -6 route add default via 2001:db8:88::2
# The dead IPv6 address: connection requests to it are dropped, never answered.
ip netns exec "$net" nft 'add table inet trial; add chain inet trial in { type filter hook input priority 0; };
    add rule inet trial in ip6 daddr 2001:db8:88::dead drop'
# Section 4's addresses: 10.88.0.5 refuses, 10.88.0.7 drops, 10.88.0.6 answers, 10.88.0.8 counts
# the connection requests that reach it; the client's second address 10.88.0.9.
for address in 10.88.0.5 10.88.0.6 10.88.0.7 10.88.0.8; do ip -n "$net" addr add "$address/32" dev kvt1; done
ip -n "$client" addr add 10.88.0.9/24 dev kvt0
ip netns exec "$net" nft 'add rule inet trial in ip daddr 10.88.0.5 tcp dport 8080 reject with tcp reset;
    add rule inet trial in ip daddr 10.88.0.7 drop; add rule inet trial in ip daddr 10.88.0.8 tcp flags syn counter'
mkdir -p "/etc/netns/$client"
echo "nameserver 10.88.0.2" >"/etc/netns/$client/resolv.conf"
mkdir "$cg"

ip netns exec "$net" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --conf-file=/dev/null \
    --pid-file= --listen-address=10.88.0.2 --bind-interfaces \
    --host-record=dual.trial,10.88.0.2,2001:db8:88::dead,600 --host-record=web.trial,10.88.0.2,2001:db8:88::2,600 \
    --host-record=quic.trial,10.88.0.3,2001:db8:88::3,600 --host-record=blocked.trial,10.88.0.3,600 \
    --host-record=proxied.trial,10.88.0.2,600 --host-record=refuse.trial,10.88.0.5,600 \
    --host-record=refuse.trial,10.88.0.6,600 --host-record=hole.trial,10.88.0.7,600 \
    --host-record=hole.trial,10.88.0.6,600 --host-record=dead.trial,10.88.0.7,600 \
    --host-record=ads.trial,10.88.0.8,600 >/dev/null 2>&1 &
pids+=($!)
# Link-local resolvers (what a router announces), for DNS over UDP and TCP to them.
ip -n "$net" addr add 169.254.88.2/16 dev kvt1
ip -n "$client" addr add 169.254.88.1/16 dev kvt0
ip netns exec "$net" dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --conf-file=/dev/null \
    --pid-file= --listen-address=169.254.88.2,fe80::88:2 --bind-dynamic --host-record=web.trial,10.88.0.2,600 \
    >/dev/null 2>&1 &
pids+=($!)
cat >"$tmp/danted.conf" <<CONF
logoutput: $tmp/danted.log
internal: 10.88.0.2 port = 1080
external: 10.88.0.2
external: 2001:db8:88::2
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0/0 to: 0/0 }
socks pass { from: 0/0 to: 0/0 log: connect }
CONF
ip netns exec "$net" danted -f "$tmp/danted.conf" -p "$tmp/danted.pid" -N 2 >/dev/null 2>&1 &
pids+=($!)

# The network's servers: HTTP on every address (port 8080), HTTPS with Alt-Svc h3 on 443, and
# a UDP port 443 that counts the datagrams it gets into $tmp/datagrams.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=quic.trial -addext subjectAltName=DNS:quic.trial -days 1 \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
pin=$(openssl x509 -in "$tmp/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
cat >"$tmp/servers.py" <<'PY'
import http.server, socket, ssl, sys, threading
folder = sys.argv[1]
class Dual(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        if self.path == '/who':  # who connected: the client, or the proxy that relays it
            body = self.client_address[0].encode()
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        script = self.path.endswith('.js')
        body = b'' if script else b'<html><body><p>quic.trial page</p><img src="/a.png"><img src="/b.png"></body></html>'
        self.send_response(200)
        self.send_header('Content-Type', 'text/javascript' if script else 'text/html')
        self.send_header('Alt-Svc', 'h3=":443"; ma=3600')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
def udp():
    u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    u.bind(('::', 443))
    n = 0
    while True:
        u.recv(4096)
        n += 1
        with open(folder + '/datagrams', 'w') as f:
            f.write(str(n))
threading.Thread(target=udp, daemon=True).start()
plain = Dual(('::', 8080), Handler)
threading.Thread(target=plain.serve_forever, daemon=True).start()
tls = Dual(('::', 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + '/cert.pem', folder + '/key.pem')
tls.socket = context.wrap_socket(tls.socket, server_side=True)
open(folder + '/ready', 'w').close()
tls.serve_forever()
PY
ip netns exec "$net" python3 "$tmp/servers.py" "$tmp" >"$tmp/servers.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -e $tmp/ready ]] && break; sleep 0.05; done
[[ -e $tmp/ready ]] || { echo "the servers did not start: $(cat "$tmp/servers.out")" >&2; exit 1; }
datagrams() { cat "$tmp/datagrams" 2>/dev/null || echo 0; }

# Programs of the client run in the trial's cgroup, which the extension's program watches.
# The cgroup first: `ip netns exec` mounts a sysfs of its own, without the cgroups.
inc() { sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cg" ip netns exec "$client" "$@"; }
python=$(readlink -f /usr/bin/python3)
cp "$python" "$tmp/kvudp"

timed_dig() {  # dig options... -> "status milliseconds" (dig's own query time)
    local out status took
    out=$(inc dig +tries=1 +time=5 "$@" web.trial 2>&1)
    status=$(sed -n 's/.*status: \([A-Z]*\).*/\1/p' <<<"$out" | head -1)
    took=$(sed -n 's/^;; Query time: \([0-9]*\) msec.*/\1/p' <<<"$out" | head -1)
    printf '%s %s' "${status:-no-answer}" "${took:--}"
}
timed_curl() {  # url -> "exit-code seconds"
    local out code
    out=$(inc curl -g -s -o /dev/null -w '%{time_total}' --max-time 20 "$1" 2>/dev/null) && code=0 || code=$?
    printf '%s %.3f' "$code" "$out"
}
chromium_dom() {  # flags... url -> the page's DOM; Chromium's messages in $tmp/chromium.err
    local home
    home=$(mktemp -d "$tmp/chromium.XXXXXX")  # a fresh profile: nothing learned by an earlier run
    inc env HOME="$home" chromium --headless=new --no-sandbox --user-data-dir="$home/profile" --disable-gpu \
        --no-first-run --no-default-browser-check --disable-background-networking --disable-component-update \
        --disable-sync --disable-default-apps --disable-extensions --disable-domain-reliability --disable-breakpad \
        --no-pings --metrics-recording-only --timeout=30000 \
        --disable-features=OptimizationHints,MediaRouter,Translate,CertificateTransparencyComponentUpdater,DialMediaRouteProvider,AutofillServerCommunication,LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults \
        "$@" --dump-dom 2>"$tmp/chromium.err" || true
}
timed_chromium() {  # url [flags...] -> "loaded|failed milliseconds" as the page measures it
    local page
    page=$(python3 -c 'import sys, urllib.parse
html = ("<html><head><title>waiting</title><script>var t0 = performance.now();"
        "function done(what) { document.title = what + \" \" + Math.round(performance.now() - t0); }</script>"
        "<script src=\"" + sys.argv[1] + "\" onload=\"done(%s)\" onerror=\"done(%s)\"></script></head></html>"
        % ("\x27loaded\x27", "\x27failed\x27"))
print("data:text/html," + urllib.parse.quote(html))' "$1")
    chromium_dom "${@:2}" "$page" | sed -n 's/.*<title>\([^<]*\)<\/title>.*/\1/p'
}

ext_wrap=()  # a command the extension runs under
start_extension() {  # profile XML
    rm -rf "$tmp/run"
    mkdir -m 700 "$tmp/run"
    printf '%s' "$1" >"$tmp/run/applied-profile"
    chmod 600 "$tmp/run/applied-profile"
    # nsenter, not `ip netns exec`: the extension sees the cgroups.
    nsenter --net="/run/netns/$client" env KESTRELVANE_RUN_DIR="$tmp/run" KV_EXT_IDENTITY_CGROUP="$cg" \
        XDG_STATE_HOME="$tmp/state" "${ext_wrap[@]}" "$ext" >"$tmp/ext.out" 2>&1 &
    ext_pid=$!
    for _ in $(seq 200); do
        ip netns exec "$client" nft list tables 2>/dev/null | grep -q kestrelvane && break
        sleep 0.05
    done
    ip netns exec "$client" nft list tables | grep -q kestrelvane || { echo "no capture: $(cat "$tmp/ext.out")" >&2; exit 1; }
}
stop_extension() {
    kill "$ext_pid" 2>/dev/null || true
    wait "$ext_pid" 2>/dev/null || true
    ext_pid=""
}
proxy='<ProxyList><Proxy><id>d</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>10.88.0.2</Address></Proxy></ProxyList>'
rule() {  # name action applications targets
    echo "<Rule><enabled>true</enabled><Name>$1</Name><Applicaitons>$3</Applicaitons><Action>$2</Action><Targets>$4</Targets></Rule>"
}

# KV_TRIAL_PARTS: the numbered parts below that run (default all).
part() { [[ " ${KV_TRIAL_PARTS:-1 2 3 4} " == *" $1 "* ]]; }
cases=("name with dead IPv6, live IPv4|http://dual.trial:8080/t.js"
    "closed port|http://10.88.0.2:9/t.js"
    "link-local server|http://[fe80::88:2%25kvt0]:8080/t.js"
    "dual-stack name, both live|http://web.trial:8080/t.js")
declare -A result
dig_cases=("DNS over UDP to fe80::88:2|@fe80::88:2%kvt0" "DNS over TCP to fe80::88:2|+tcp @fe80::88:2%kvt0"
    "DNS over UDP to 169.254.88.2|@169.254.88.2" "DNS over TCP to 169.254.88.2|+tcp @169.254.88.2")
measure() {  # column
    local entry name url
    for entry in "${dig_cases[@]}"; do
        name=${entry%%|*}
        # shellcheck disable=SC2086
        result["$name|curl|$1"]=$(timed_dig ${entry#*|})
        result["$name|chromium|$1"]="n/a"
    done
    for entry in "${cases[@]}"; do
        name=${entry%%|*}
        url=${entry#*|}
        result["$name|curl|$1"]=$(timed_curl "$url")
        if [[ $url == *fe80* ]]; then
            result["$name|chromium|$1"]="n/a"
        else
            result["$name|chromium|$1"]=$(timed_chromium "$url")
        fi
    done
}

if part 1; then
    echo "1. applications no rule names (the rule: Proxy, application kvnamed, no targets)" >&2
    measure off
    start_extension "<ProxyProfile>$proxy<RuleList>$(rule One '<type>Proxy</type>d' kvnamed '')</RuleList></ProxyProfile>"
    sed -n 's/^kestrelvane-ext: //p' "$tmp/ext.out" >&2
    measure on
    stop_extension
    # The same rule beside a Block rule by host name for every application: each rule keeps to what it can take.
    start_extension "<ProxyProfile>$proxy<RuleList>$(rule One '<type>Proxy</type>d' kvnamed '')$(rule Shut '<type>Block</type>' '' blocked.trial)</RuleList></ProxyProfile>"
    measure mixed
    stop_extension
    printf '\n| case | curl, capture off | curl, capture on | curl, + Block rule for all | Chromium, capture off | Chromium, capture on | Chromium, + Block rule for all |\n|---|---|---|---|---|---|---|\n'
    for entry in "${cases[@]}" "${dig_cases[@]}"; do
        name=${entry%%|*}
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$name" "${result[$name|curl|off]}" "${result[$name|curl|on]}" \
            "${result[$name|curl|mixed]}" "${result[$name|chromium|off]}" "${result[$name|chromium|on]}" \
            "${result[$name|chromium|mixed]}"
    done
    echo "(curl: exit code and seconds, curl's own time_total; dig (in curl's columns): the answer's status and its query time in milliseconds; Chromium: the outcome and milliseconds the page measured)"
fi

udp_probe() {  # program host -> what a connected UDP socket's datagram came to
    inc "$1" -c '
import errno, select, socket, sys
for family, _, _, _, address in socket.getaddrinfo(sys.argv[1], 443, type=socket.SOCK_DGRAM):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.connect(address)
    try:
        s.send(b"q" * 1200)
    except OSError as e:
        print(address[0], "refused at send (%s)" % errno.errorcode[e.errno]); continue
    ready, _, _ = select.select([s], [], [], 1)
    try:
        s.recv(16) if ready else None
        print(address[0], "sent, nothing came back")
    except OSError as e:
        print(address[0], "refused (%s)" % errno.errorcode[e.errno])
' "$2" | tr '\n' ';'
}
quic_row() {  # label
    local before after title
    before=$(datagrams)
    title=$(chromium_dom --enable-quic --origin-to-force-quic-on=quic.trial:443 --ignore-certificate-errors-spki-list="$pin" \
        "$(python3 -c 'import urllib.parse; print("data:text/html," + urllib.parse.quote("<title>waiting</title><script>var t0 = performance.now();</script><img src=\"https://quic.trial/q.png\" onload=\"document.title=\x27loaded \x27+Math.round(performance.now()-t0)\" onerror=\"document.title=\x27failed \x27+Math.round(performance.now()-t0)\">"))')" |
        sed -n 's/.*<title>\([^<]*\)<\/title>.*/\1/p')
    after=$(datagrams)
    printf '| %s | forced QUIC: %s ms, %s datagrams reached quic.trial | %s | %s |\n' "$1" "$title" "$((after - before))" \
        "$(udp_probe "$tmp/kvudp" quic.trial)" "$(udp_probe "$python" quic.trial)"
}
if part 2; then
    echo >&2
    echo "2. QUIC under rules that name chromium and kvudp (a copy of python3)" >&2
    printf '\n| rules | Chromium | kvudp (named) | python3 (not named) |\n|---|---|---|---|\n'
    quic_row "capture off"
    start_extension "<ProxyProfile>$proxy<RuleList>$(rule Block '<type>Block</type>' 'chromium;kvudp' quic.trial)</RuleList></ProxyProfile>"
    quic_row "Block quic.trial"
    stop_extension
    start_extension "<ProxyProfile>$proxy<RuleList>$(rule Web '<type>Proxy</type>d' 'chromium;kvudp' quic.trial)</RuleList></ProxyProfile>"
    quic_row "Proxy quic.trial"
    before=$(datagrams)
    connects=$(grep -c 'connect' "$tmp/danted.log" 2>/dev/null || true)
    page=$(chromium_dom --enable-quic --ignore-certificate-errors-spki-list="$pin" https://quic.trial/)
    printf '| Proxy quic.trial, Alt-Svc h3 | page %s; %s datagrams reached quic.trial; danted logged %s connections | | |\n' \
        "$([[ $page == *"quic.trial page"* ]] && echo loaded || grep -o 'Page load failed.*' "$tmp/chromium.err" || echo "not loaded")" "$(( $(datagrams) - before ))" \
        "$(( $(grep -c 'connect' "$tmp/danted.log" 2>/dev/null || true) - connects ))"
    stop_extension
fi

# 3. Block and Proxy rules that name curl, beside another instance: the neighbour of the test
#    suite (scripts/neighbour.sh: its own namespace, its programs at the machine's cgroup root,
#    a Proxy rule that names curl too). Each request either reaches the server or not, and the
#    server says who connected: the proxy (10.88.0.2) or the client itself (direct).
if part 3; then
    requests=${KV_TRIAL_REQUESTS:-1000}
    echo >&2
    echo "3. Block blocked.trial and Proxy proxied.trial for curl, $requests requests each, beside a neighbour" >&2
    neighbour=0
    if bash "$root/scripts/neighbour.sh" start "$ext" >&2; then neighbour=1; fi
    start_extension "<ProxyProfile>$proxy<RuleList>$(rule Shut '<type>Block</type>' curl blocked.trial)$(rule Web '<type>Proxy</type>d' curl proxied.trial)</RuleList></ProxyProfile>"
    through=0 refused=0 proxied=0 direct=0 failed=0
    for _ in $(seq "$requests"); do
        who=$(inc curl -s --max-time 5 http://blocked.trial:8080/who 2>/dev/null || true)
        if [[ -n $who ]]; then through=$((through + 1)); else refused=$((refused + 1)); fi
        who=$(inc curl -s --max-time 5 http://proxied.trial:8080/who 2>/dev/null || true)
        case "$who" in
            10.88.0.2 | ::ffff:10.88.0.2) proxied=$((proxied + 1)) ;;
            "") failed=$((failed + 1)) ;;
            *) direct=$((direct + 1)) ;;
        esac
    done
    stop_extension
    links=$(bpftool cgroup show "$cg" 2>/dev/null | grep -c -v '^ID' || true)
    mark=$(inc python3 -c 'import socket; t = socket.socket(); t.settimeout(2); t.connect_ex(("10.88.0.2", 8080)); print(hex(t.getsockopt(socket.SOL_SOCKET, 36)))')
    neighbour_state=none
    if ((neighbour)); then
        bash "$root/scripts/neighbour.sh" check >&2 && neighbour_state="still running" || neighbour_state="ended"
        bash "$root/scripts/neighbour.sh" stop >&2 || true
        neighbour=0
    fi
    printf '\n| rule | requests | reached the server | not through | through the proxy | direct | failed |\n|---|---|---|---|---|---|---|\n'
    printf '| Block blocked.trial | %s | %s | %s | | | |\n' "$requests" "$through" "$refused"
    printf '| Proxy proxied.trial | %s | | | %s | %s | %s |\n' "$requests" "$proxied" "$direct" "$failed"
    echo "(beside the neighbour: $neighbour_state at the end; after this extension's quit: $links programs on the trial's cgroup, a new socket's mark $mark)"
fi

# 4. A Block rule by host name for named applications (no ports, remote DNS off): every connection
#    of curl and Chromium is captured, and all but ads.trial's are handed back. Each case with the
#    capture off and on; the extension resolves names as the client does (its resolv.conf), and
#    10.88.0.8 (ads.trial) counts the connection requests that reach it.
curl_row() {  # url [curl options...] -> "exit-code seconds[, the server saw ...]"
    local url=$1 out code took body
    shift
    out=$(inc curl -g -s -w ' %{time_total}' --max-time 20 "$@" "$url" 2>/dev/null) && code=0 || code=$?
    took=${out##* }
    body=${out% *}
    [[ $body == "$out" ]] && body=""
    printf '%s %.3f%s' "$code" "${took:-0}" "${body:+, the server saw $body}"
}
syns() { ip netns exec "$net" nft list chain inet trial in | sed -n 's/.*10.88.0.8.*packets \([0-9]*\).*/\1/p'; }
named_cases=("dead IPv6, live IPv4|http://dual.trial:8080/t.js||"
    "first A record refuses|http://refuse.trial:8080/t.js||"
    "first A record black-holed|http://hole.trial:8080/t.js||"
    "a name with only a dead address|http://dead.trial:8080/t.js||"
    "--interface kvt0 (a device)|http://web.trial:8080/who|--interface kvt0|"
    "--interface 10.88.0.9 (a second address)|http://10.88.0.2:8080/who|--interface 10.88.0.9|"
    "ads.trial by --resolve (Block)|http://ads.trial:8080/who|--resolve ads.trial:8080:10.88.0.8|--host-resolver-rules=MAP ads.trial 10.88.0.8")
named_measure() {  # column
    local entry name url options flags
    for entry in "${named_cases[@]}"; do
        IFS='|' read -r name url options flags <<<"$entry"
        # shellcheck disable=SC2086
        result["$name|curl|$1"]=$(curl_row "$url" $options)
        if [[ -n $options && -z $flags ]]; then
            result["$name|chromium|$1"]="n/a"
        else
            result["$name|chromium|$1"]=$(timed_chromium "$url" ${flags:+"$flags"})
        fi
    done
}
if part 4; then
    echo >&2
    echo "4. Block ads.trial for curl and chromium" >&2
    for name in refuse.trial hole.trial; do echo "$name: $(inc dig +short "$name" | tr '\n' ' ')" >&2; done
    named_measure off
    syns_before=$(syns)
    # shellcheck disable=SC2016
    ext_wrap=(unshare -m sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "/etc/netns/$client/resolv.conf")
    start_extension "<ProxyProfile>$proxy<RuleList>$(rule Ads '<type>Block</type>' 'curl;chromium' ads.trial)</RuleList></ProxyProfile>"
    named_measure on
    syns_on=$(( $(syns) - syns_before ))
    stop_extension
    if [[ -n ${KV_TRIAL_KEEP:-} ]]; then cp "$tmp/ext.out" "$KV_TRIAL_KEEP"; fi
    ext_wrap=()
    printf '\n| Block ads.trial for curl and chromium | curl, capture off | curl, capture on | Chromium, capture off | Chromium, capture on |\n|---|---|---|---|---|\n'
    for entry in "${named_cases[@]}"; do
        name=${entry%%|*}
        printf '| %s | %s | %s | %s | %s |\n' "$name" "${result[$name|curl|off]}" "${result[$name|curl|on]}" \
            "${result[$name|chromium|off]}" "${result[$name|chromium|on]}"
    done
    echo "(curl: exit code and seconds; Chromium: the outcome and milliseconds the page measured; connection requests that reached ads.trial's address with the capture on: $syns_on)"
    grep -o 'hand-back: [^"]*served' "$tmp/ext.out" | sort | uniq -c >&2 || true
fi
