// The connect-time programs, in three parts that are attached each on its own: the owner
// notes, the marks of the applications the rules name, and the redirect of DNS to link-local
// resolvers (each part's section below).
//
// ---- owner notes ------------------------------------------------------------------------------
// Notes the process behind each connection where it connects: the TCP connect callback, and
// UDP sockets' connect and sends. The capture reads the note when it accepts the connection,
// so a process that has ended since is still named and no descriptor table is read. The note
// carries the socket's own user and group, as nftables' `meta skuid` and `meta skgid` see them
// (the socket's sk_uid, its file's fsgid), not the process's real ids. Every
// program acts only on sockets of the network namespace the extension serves, and only while
// its tunnel runs (serving_netns).

#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

#define SOCK_DGRAM 2
#define AF_INET 2
#define AF_INET6 10

// The few kernel fields read, relocated by name against the running kernel's BTF.
struct qstr {
    const unsigned char* name;
} __attribute__((preserve_access_index));
struct dentry {
    struct qstr d_name;
} __attribute__((preserve_access_index));
struct path {
    struct dentry* dentry;
} __attribute__((preserve_access_index));
typedef struct {
    __u32 val;
} kv_kuid_t;
typedef struct {
    __u32 val;
} kv_kgid_t;
struct cred {
    kv_kuid_t fsuid;
    kv_kgid_t fsgid;
} __attribute__((preserve_access_index));
struct file {
    struct path f_path;
    const struct cred* f_cred;
} __attribute__((preserve_access_index));
struct socket {
    struct file* file;
} __attribute__((preserve_access_index));
struct sock {
    kv_kuid_t sk_uid;
    struct socket* sk_socket;
} __attribute__((preserve_access_index));
struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
    struct task_struct* group_leader;
    const struct cred* cred;
    unsigned long long start_boottime;
    struct mm_struct* mm;
    char comm[16];
} __attribute__((preserve_access_index));

/// A connection from its owner's side; addresses in network order, ports in host order.
struct owner_key {
    __u64 netns;
    __u32 local[4];
    __u32 remote[4];
    __u16 local_port;
    __u16 remote_port;
    __u8 protocol;
    __u8 family;  // 4 or 6
    __u16 unused;
};

struct owner {
    __u32 tgid;
    __u32 uid;  // the socket's owner (sk_uid)
    __u32 gid;  // the group of the socket's file (f_cred->fsgid)
    __u32 unused;
    __u64 start_boottime;  // of the process (its first thread), ns since boot
    char name[64];         // the executable's file name, else the process's command name
};

/// Connections by their addresses. The capture takes an entry when it accepts the connection;
/// entries of connections never captured leave as newer ones come.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 32768);
    __type(key, struct owner_key);
    __type(value, struct owner);
} connections SEC(".maps");

/// UDP sockets that connected before they had a port, by socket cookie.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 8192);
    __type(key, __u64);
    __type(value, struct owner);
} sockets SEC(".maps");

/// Remote UDP ports whose unconnected sends are noted (one bit per port).
struct ports {
    __u64 bits[1024];
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ports);
} udp_ports SEC(".maps");

/// The network namespace the extension serves while its tunnel runs (cookie; 0: none). Every
/// program leaves sockets of other namespaces, and all sockets while it is 0, alone.
struct serving_config {
    __u64 netns;
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct serving_config);
} serving_netns SEC(".maps");

static __always_inline int serving(void* ctx) {
    __u32 zero = 0;
    struct serving_config* config = bpf_map_lookup_elem(&serving_netns, &zero);
    return config && config->netns && bpf_get_netns_cookie(ctx) == config->netns;
}

/// The process that connects, and the user and group of its socket `sk` (the kernel's struct
/// sock): the ones its creator had (file-system ids), whoever holds it now. Without the socket
/// (an IPv4 UDP socket, which no helper casts), the connecting thread's file-system ids: those
/// its sockets get.
static __always_inline void fill_owner(struct owner* owner, struct sock* sk) {
    owner->tgid = bpf_get_current_pid_tgid() >> 32;
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct file* file = sk ? BPF_CORE_READ(sk, sk_socket, file) : 0;
    if (file) {
        owner->uid = BPF_CORE_READ(sk, sk_uid.val);
        owner->gid = BPF_CORE_READ(file, f_cred, fsgid.val);
    } else {
        owner->uid = BPF_CORE_READ(task, cred, fsuid.val);
        owner->gid = BPF_CORE_READ(task, cred, fsgid.val);
    }
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    owner->start_boottime = BPF_CORE_READ(leader, start_boottime);
    const unsigned char* name = BPF_CORE_READ(leader, mm, exe_file, f_path.dentry, d_name.name);
    if (!name || bpf_probe_read_kernel_str(owner->name, sizeof owner->name, name) <= 1)
        bpf_probe_read_kernel_str(owner->name, sizeof owner->name, leader->comm);
}

static __always_inline int is_v4_mapped(const __u32 address[4]) {
    return address[0] == 0 && address[1] == 0 && address[2] == bpf_htonl(0xffff);
}

SEC("sockops")
int note_tcp_connect(struct bpf_sock_ops* ops) {
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB || !serving(ops)) return 1;
    struct owner_key key = {};
    key.netns = bpf_get_netns_cookie(ops);
    key.protocol = IPPROTO_TCP;
    key.local_port = (__u16)ops->local_port;
    // The field holds the port in network order, shifted into the upper half on some kernels.
    __u32 remote_port = ops->remote_port;
    key.remote_port = bpf_ntohs((__u16)(remote_port >> 16 ? remote_port >> 16 : remote_port));
    if (ops->family == AF_INET6) {
        __u32 remote[4] = {ops->remote_ip6[0], ops->remote_ip6[1], ops->remote_ip6[2], ops->remote_ip6[3]};
        if (is_v4_mapped(remote)) {
            key.family = 4;
            key.local[0] = ops->local_ip4;
            key.remote[0] = ops->remote_ip4;
        } else {
            key.family = 6;
            key.local[0] = ops->local_ip6[0];
            key.local[1] = ops->local_ip6[1];
            key.local[2] = ops->local_ip6[2];
            key.local[3] = ops->local_ip6[3];
            key.remote[0] = remote[0];
            key.remote[1] = remote[1];
            key.remote[2] = remote[2];
            key.remote[3] = remote[3];
        }
    } else if (ops->family == AF_INET) {
        key.family = 4;
        key.local[0] = ops->local_ip4;
        key.remote[0] = ops->remote_ip4;
    } else {
        return 1;
    }
    struct owner owner = {};
    struct bpf_sock* sk = ops->sk;
    fill_owner(&owner, sk ? (struct sock*)bpf_skc_to_tcp_sock(sk) : 0);
    bpf_map_update_elem(&connections, &key, &owner, BPF_ANY);
    return 1;
}

/// A UDP socket's destination: by its addresses once it has a port (its own address is the
/// one it is bound to, 0 for any), else by its cookie.
static __always_inline void note_udp(struct bpf_sock_addr* ctx, int v6) {
    struct bpf_sock* sk = ctx->sk;
    if (!sk || !serving(ctx)) return;
    struct owner_key key = {};
    key.netns = bpf_get_netns_cookie(ctx);
    key.protocol = IPPROTO_UDP;
    key.remote_port = bpf_ntohs((__u16)ctx->user_port);
    key.local_port = (__u16)sk->src_port;
    if (v6) {
        key.remote[0] = ctx->user_ip6[0];
        key.remote[1] = ctx->user_ip6[1];
        key.remote[2] = ctx->user_ip6[2];
        key.remote[3] = ctx->user_ip6[3];
        if (is_v4_mapped(key.remote)) {
            key.family = 4;
            key.remote[0] = key.remote[3];
            key.remote[1] = key.remote[2] = key.remote[3] = 0;
        } else {
            key.family = 6;
            key.local[0] = sk->src_ip6[0];
            key.local[1] = sk->src_ip6[1];
            key.local[2] = sk->src_ip6[2];
            key.local[3] = sk->src_ip6[3];
        }
    } else {
        key.family = 4;
        key.remote[0] = ctx->user_ip4;
        key.local[0] = sk->src_ip4;
    }
    struct owner owner = {};
    fill_owner(&owner, v6 ? (struct sock*)bpf_skc_to_udp6_sock(sk) : 0);
    if (key.local_port) {
        bpf_map_update_elem(&connections, &key, &owner, BPF_ANY);
    } else {
        __u64 cookie = bpf_get_socket_cookie(ctx);
        bpf_map_update_elem(&sockets, &cookie, &owner, BPF_ANY);
    }
}

static __always_inline int udp_port_noted(struct bpf_sock_addr* ctx) {
    __u32 zero = 0;
    struct ports* ports = bpf_map_lookup_elem(&udp_ports, &zero);
    if (!ports) return 0;
    __u16 port = bpf_ntohs((__u16)ctx->user_port);
    return (ports->bits[(port >> 6) & 1023] >> (port & 63)) & 1;
}

SEC("cgroup/connect4")
int note_udp_connect4(struct bpf_sock_addr* ctx) {
    if (ctx->type == SOCK_DGRAM) note_udp(ctx, 0);
    return 1;
}

SEC("cgroup/connect6")
int note_udp_connect6(struct bpf_sock_addr* ctx) {
    if (ctx->type == SOCK_DGRAM) note_udp(ctx, 1);
    return 1;
}

SEC("cgroup/sendmsg4")
int note_udp_send4(struct bpf_sock_addr* ctx) {
    if (udp_port_noted(ctx)) note_udp(ctx, 0);
    return 1;
}

SEC("cgroup/sendmsg6")
int note_udp_send6(struct bpf_sock_addr* ctx) {
    if (udp_port_noted(ctx)) note_udp(ctx, 1);
    return 1;
}

// ---- applications the rules name ------------------------------------------------------------
// The extension writes which applications its rules name at each apply, each with the classes
// of the rules that name it (one bit per class). A socket of such an application gets the mark
// `mark_base | classes`, which the table's rules of those classes capture: TCP at connect, UDP
// at creation (so that an unconnected socket's first datagram carries it too) and again at
// connect. Sockets of other applications are left as they are, and so is a socket that carries
// a mark of its own (not one of ours). A socket bound to a device (other than loopback) cannot
// be redirected to the extension's listeners: at connect it gets `device_mark`, on which the
// table's rules return, whatever application it belongs to.

#define SOL_SOCKET 1
#define SO_MARK 36
#define SOCK_STREAM 1
#define APP_NAME_SIZE 128
#define APP_PART_SIZE 64
#define APP_PATTERNS 32

struct app_scope {
    __u32 enabled;      // 0: no socket is marked
    __u32 mark_base;    // a named application's mark: mark_base | its classes
    __u32 mark_mask;    // (mark & mark_mask) == mark_base: a mark of ours
    __u32 every_class;  // the classes of a process whose name cannot be compared
    __u32 patterns;     // entries of app_patterns in use
    __u32 device_mark;  // a socket bound to a device (0: not marked); mark_base and mark_mask hold
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct app_scope);
} app_scope SEC(".maps");

/// Executable names the rules name, lower-cased, zero-padded, with their classes.
struct app_name {
    char name[APP_NAME_SIZE];
};
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, struct app_name);
    __type(value, __u32);
} app_names SEC(".maps");

/// A name pattern with one "*": what the name starts with and what it ends with (either may be
/// empty; the two may overlap, as the rule engine allows), with its classes.
struct app_pattern {
    __u32 prefix_len;
    __u32 suffix_len;
    __u32 classes;
    __u32 unused;
    char prefix[APP_PART_SIZE];
    char suffix[APP_PART_SIZE];
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, APP_PATTERNS);
    __type(key, __u32);
    __type(value, struct app_pattern);
} app_patterns SEC(".maps");

/// The current process's executable name, lower-cased; -1 where it cannot be compared as the
/// rule engine compares it (no executable, a name too long or not ASCII).
static __always_inline int current_app_name(struct app_name* out) {
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
    struct task_struct* leader = BPF_CORE_READ(task, group_leader);
    const unsigned char* name = BPF_CORE_READ(leader, mm, exe_file, f_path.dentry, d_name.name);
    if (!name) return -1;
    long n = bpf_probe_read_kernel_str(out->name, sizeof out->name, name);
    if (n <= 1 || n >= APP_NAME_SIZE) return -1;
    int len = (int)n - 1;
    for (int i = 0; i < APP_NAME_SIZE; i++) {
        if (i >= len) break;
        char c = out->name[i];
        if (c & 0x80) return -1;
        if (c >= 'A' && c <= 'Z') out->name[i] = c + 32;
    }
    return len;
}

static __always_inline int pattern_matches(const struct app_pattern* p, const struct app_name* name, int len) {
    __u32 prefix = p->prefix_len, suffix = p->suffix_len;
    if (prefix > (__u32)len || suffix > (__u32)len) return 0;
    for (__u32 i = 0; i < APP_PART_SIZE; i++) {
        if (i >= prefix) break;
        if (name->name[i] != p->prefix[i]) return 0;
    }
    __u32 from = (__u32)len - suffix;
    for (__u32 i = 0; i < APP_PART_SIZE; i++) {
        if (i >= suffix) break;
        if (name->name[(from + i) & (APP_NAME_SIZE - 1)] != p->suffix[i]) return 0;
    }
    return 1;
}

/// The classes of the rules that name the current process; 0: none does. A process whose name
/// cannot be compared gets every class: the capture takes it and the rules decide.
static __always_inline __u32 app_classes(const struct app_scope* scope) {
    struct app_name name = {};
    int len = current_app_name(&name);
    if (len < 0) return scope->every_class;
    __u32 classes = 0;
    __u32* named = bpf_map_lookup_elem(&app_names, &name);
    if (named) classes = *named;
    for (__u32 k = 0; k < APP_PATTERNS; k++) {
        if (k >= scope->patterns) break;
        __u32 key = k;
        struct app_pattern* p = bpf_map_lookup_elem(&app_patterns, &key);
        if (p && pattern_matches(p, &name, len)) classes |= p->classes;
    }
    return classes;
}

static __always_inline struct app_scope* scoping(void* ctx) {
    if (!serving(ctx)) return 0;
    __u32 zero = 0;
    struct app_scope* scope = bpf_map_lookup_elem(&app_scope, &zero);
    if (!scope || !scope->enabled) return 0;
    return scope;
}

/// The mark a socket that now has `mark` should carry; `mark` itself where it is not ours to set.
static __always_inline __u32 class_mark(const struct app_scope* scope, __u32 mark) {
    if (mark && (mark & scope->mark_mask) != scope->mark_base) return mark;
    __u32 classes = app_classes(scope);
    return classes ? scope->mark_base | classes : 0;
}

/// A TCP or UDP socket that connects gets the classes of its process (a UDP socket marked at
/// creation by an earlier apply is brought up to date), or the device mark where it is bound to
/// a device.
static __always_inline void mark_named_connect(struct bpf_sock_addr* ctx) {
    if (ctx->type != SOCK_STREAM && ctx->type != SOCK_DGRAM) return;
    if (!serving(ctx)) return;
    __u32 zero = 0;
    struct app_scope* scope = bpf_map_lookup_elem(&app_scope, &zero);
    struct bpf_sock* sk = ctx->sk;
    if (!scope || !sk) return;
    __u32 mark = sk->mark;
    if (sk->bound_dev_if > 1) {
        if (!scope->device_mark || (mark && (mark & scope->mark_mask) != scope->mark_base)) return;
        mark = scope->device_mark;
    } else if (scope->enabled) {
        mark = class_mark(scope, mark);
    } else {
        return;
    }
    if (mark != sk->mark) bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

SEC("cgroup/connect4")
int mark_named_connect4(struct bpf_sock_addr* ctx) {
    mark_named_connect(ctx);
    return 1;
}

SEC("cgroup/connect6")
int mark_named_connect6(struct bpf_sock_addr* ctx) {
    mark_named_connect(ctx);
    return 1;
}

/// A UDP socket of a named application gets its mark where it is created.
SEC("cgroup/sock_create")
int mark_named_udp(struct bpf_sock* sk) {
    if (sk->protocol != IPPROTO_UDP || (sk->family != AF_INET && sk->family != AF_INET6)) return 1;
    struct app_scope* scope = scoping(sk);
    if (!scope) return 1;
    __u32 mark = class_mark(scope, sk->mark);
    if (mark != sk->mark) sk->mark = mark;
    return 1;
}

// ---- DNS to link-local resolvers --------------------------------------------------------------
// A query to a link-local resolver (fe80::/10, 169.254.0.0/16, port 53) cannot be diverted by
// the routing (it needs its interface). Its socket is sent to plain loopback listeners of the
// extension instead, and the resolver's address is noted by the socket's cookie: the extension
// reads it to forward there, answers come back as if from the resolver (recvmsg), and a TCP
// socket's peer is the resolver (getpeername). Sockets with the bypass mark (the extension's),
// sockets bound to a device, queries whose interface cannot be told (scoped_only6) and other
// network namespaces are left alone.

struct dns_redirect {
    __u32 bypass_mark;
    __u16 udp4, udp6, tcp4, tcp6;  // listener ports (host order); 0: that one is off
    __u32 scoped_only6;            // an IPv6 query is sent only to a resolver of dns_scoped
    __u64 netns;                   // 0: off
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct dns_redirect);
} dns_redirect SEC(".maps");

/// IPv6 resolvers whose interface the extension knows (a scoped resolv.conf line), where more
/// than one interface has a link-local address: the hooks do not see the scope an application
/// gave, so a query to another resolver is left alone.
struct dns_resolver {
    __u32 address[4];  // network order
};
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 64);
    __type(key, struct dns_resolver);
    __type(value, __u8);
} dns_scoped SEC(".maps");

/// Where a redirected socket meant to go.
struct dns_origin {
    __u32 address[4];  // network order; IPv4 in the first word
    __u16 port;        // host order
    __u8 family;       // 4 or 6
    __u8 unused;
    __u32 ifindex;  // the socket's bound device, 0 for none
};
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 8192);
    __type(key, __u64);
    __type(value, struct dns_origin);
} dns_origins SEC(".maps");

static __always_inline struct dns_redirect* dns_redirecting(void* ctx) {
    __u32 zero = 0;
    struct dns_redirect* config = bpf_map_lookup_elem(&dns_redirect, &zero);
    if (!config || !config->netns || bpf_get_netns_cookie(ctx) != config->netns) return 0;
    return config;
}

static __always_inline __u16 dns_listener(const struct dns_redirect* config, int type, int v6) {
    if (type == SOCK_DGRAM) return v6 ? config->udp6 : config->udp4;
    if (type == SOCK_STREAM) return v6 ? config->tcp6 : config->tcp4;
    return 0;
}

static __always_inline void redirect_dns(struct bpf_sock_addr* ctx, int v6, int sending) {
    if (bpf_ntohs((__u16)ctx->user_port) != 53) return;
    struct dns_origin origin = {};
    if (v6) {
        // fe80::/10
        if ((bpf_ntohl(ctx->user_ip6[0]) & 0xffc00000) != 0xfe800000) return;
    } else {
        if ((bpf_ntohl(ctx->user_ip4) & 0xffff0000) != 0xa9fe0000) return;
    }
    struct dns_redirect* config = dns_redirecting(ctx);
    if (!config || !serving(ctx)) return;
    struct bpf_sock* sk = ctx->sk;
    if (!sk || sk->mark == config->bypass_mark) return;
    __u16 port = dns_listener(config, ctx->type, v6);
    if (!port) return;
    // A socket bound to a device (other than loopback, index 1) cannot reach the listeners.
    if (sk->bound_dev_if > 1) return;
    if (v6 && config->scoped_only6) {
        struct dns_resolver resolver = {{ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]}};
        if (!bpf_map_lookup_elem(&dns_scoped, &resolver)) return;
    }
    origin.port = 53;
    origin.ifindex = sk->bound_dev_if;
    if (v6) {
        origin.family = 6;
        origin.address[0] = ctx->user_ip6[0];
        origin.address[1] = ctx->user_ip6[1];
        origin.address[2] = ctx->user_ip6[2];
        origin.address[3] = ctx->user_ip6[3];
    } else {
        origin.family = 4;
        origin.address[0] = ctx->user_ip4;
    }
    __u64 cookie = bpf_get_socket_cookie(ctx);
    if (bpf_map_update_elem(&dns_origins, &cookie, &origin, BPF_ANY) != 0) return;
    if (v6) {
        ctx->user_ip6[0] = 0;
        ctx->user_ip6[1] = 0;
        ctx->user_ip6[2] = 0;
        ctx->user_ip6[3] = bpf_htonl(1);
        // With an unspecified source, the scope's interface would bind the route to ::1.
        if (sending && !ctx->msg_src_ip6[0] && !ctx->msg_src_ip6[1] && !ctx->msg_src_ip6[2] && !ctx->msg_src_ip6[3])
            ctx->msg_src_ip6[3] = bpf_htonl(1);
    } else {
        ctx->user_ip4 = bpf_htonl(0x7f000001);
    }
    ctx->user_port = bpf_htons(port);
}

/// A peer or a sender that is the listener a socket was sent to becomes the resolver again.
static __always_inline void restore_dns(struct bpf_sock_addr* ctx, int v6) {
    // Loopback first: every other sender costs no more than this.
    if (v6) {
        if (ctx->user_ip6[0] || ctx->user_ip6[1] || ctx->user_ip6[2] || ctx->user_ip6[3] != bpf_htonl(1)) return;
    } else if (ctx->user_ip4 != bpf_htonl(0x7f000001)) {
        return;
    }
    struct dns_redirect* config = dns_redirecting(ctx);
    if (!config) return;
    __u16 port = bpf_ntohs((__u16)ctx->user_port);
    if (!port || port != dns_listener(config, ctx->type, v6)) return;
    __u64 cookie = bpf_get_socket_cookie(ctx);
    struct dns_origin* origin = bpf_map_lookup_elem(&dns_origins, &cookie);
    if (!origin || origin->family != (v6 ? 6 : 4)) return;
    if (v6) {
        ctx->user_ip6[0] = origin->address[0];
        ctx->user_ip6[1] = origin->address[1];
        ctx->user_ip6[2] = origin->address[2];
        ctx->user_ip6[3] = origin->address[3];
    } else {
        ctx->user_ip4 = origin->address[0];
    }
    ctx->user_port = bpf_htons(origin->port);
}

SEC("cgroup/connect4")
int redirect_dns_connect4(struct bpf_sock_addr* ctx) {
    redirect_dns(ctx, 0, 0);
    return 1;
}

SEC("cgroup/connect6")
int redirect_dns_connect6(struct bpf_sock_addr* ctx) {
    redirect_dns(ctx, 1, 0);
    return 1;
}

SEC("cgroup/sendmsg4")
int redirect_dns_send4(struct bpf_sock_addr* ctx) {
    redirect_dns(ctx, 0, 1);
    return 1;
}

SEC("cgroup/sendmsg6")
int redirect_dns_send6(struct bpf_sock_addr* ctx) {
    redirect_dns(ctx, 1, 1);
    return 1;
}

SEC("cgroup/recvmsg4")
int restore_dns_recv4(struct bpf_sock_addr* ctx) {
    restore_dns(ctx, 0);
    return 1;
}

SEC("cgroup/recvmsg6")
int restore_dns_recv6(struct bpf_sock_addr* ctx) {
    restore_dns(ctx, 1);
    return 1;
}

SEC("cgroup/getpeername4")
int restore_dns_peer4(struct bpf_sock_addr* ctx) {
    restore_dns(ctx, 0);
    return 1;
}

SEC("cgroup/getpeername6")
int restore_dns_peer6(struct bpf_sock_addr* ctx) {
    restore_dns(ctx, 1);
    return 1;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
