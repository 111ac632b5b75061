// Joins pairs of TCP sockets inside the kernel: what one socket receives goes out of its peer,
// and the bytes each socket passed on are counted.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

/// The joined sockets as redirect targets, by socket cookie. No program runs on them here: a
/// socket enters this map before `watched`, so each is a target before its peer's bytes flow.
struct {
    __uint(type, BPF_MAP_TYPE_SOCKHASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u64);
} sockets SEC(".maps");

/// The same sockets with the verdict program on their received bytes.
struct {
    __uint(type, BPF_MAP_TYPE_SOCKHASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u64);
} watched SEC(".maps");

struct link {
    __u64 peer;   // cookie of the socket that sends what this one receives
    __u64 bytes;  // received and passed on to the peer
};

/// Each joined socket's peer and byte count, by socket cookie.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct link);
} links SEC(".maps");

SEC("sk_skb/stream_verdict")
int relay_verdict(struct __sk_buff* skb) {
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct link* link = bpf_map_lookup_elem(&links, &cookie);
    if (!link) return SK_DROP;
    __u32 length = skb->len;
    // The end of the stream comes as an empty buffer: user space passes it on itself, after
    // the bytes before it.
    if (length == 0) return SK_DROP;
    int verdict = bpf_sk_redirect_hash(skb, &sockets, &link->peer, 0);
    if (verdict == SK_PASS) __sync_fetch_and_add(&link->bytes, length);
    return verdict;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
