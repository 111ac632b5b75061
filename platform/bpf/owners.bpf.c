// Notes the process behind each connection where it connects: the TCP connect callback, and
// UDP sockets' connect and sends. The capture reads the note when it accepts the connection,
// so a process that has ended since is still named and no descriptor table is read.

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
struct file {
    struct path f_path;
} __attribute__((preserve_access_index));
struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
    struct task_struct* group_leader;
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
    __u32 uid;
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

static __always_inline void fill_owner(struct owner* owner) {
    owner->tgid = bpf_get_current_pid_tgid() >> 32;
    owner->uid = (__u32)bpf_get_current_uid_gid();
    struct task_struct* task = (struct task_struct*)bpf_get_current_task();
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
    if (ops->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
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
    fill_owner(&owner);
    bpf_map_update_elem(&connections, &key, &owner, BPF_ANY);
    return 1;
}

/// A UDP socket's destination: by its addresses once it has a port (its own address is the
/// one it is bound to, 0 for any), else by its cookie.
static __always_inline void note_udp(struct bpf_sock_addr* ctx, int v6) {
    struct bpf_sock* sk = ctx->sk;
    if (!sk) return;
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
    fill_owner(&owner);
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

char LICENSE[] SEC("license") = "Dual BSD/GPL";
