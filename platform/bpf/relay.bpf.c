// Joins pairs of TCP sockets inside the kernel: what one socket receives goes out of its peer,
// and the bytes each socket passed on are counted.
//
// A redirected buffer waits in the peer's queue (its psock) until a kernel worker has written it
// into the peer's send buffer, and nothing charges it to either socket: a peer that cannot send
// would let the sender fill memory. So the verdict bounds what waits there. Past the bound, a
// buffer is kept in the receiving socket's own queue instead, where it is charged to that
// socket's receive buffer (whose window then closes, as when nobody reads), and user space
// moves it on. Every later buffer is kept too while any kept byte is still unread, so that the
// stream stays in order; once user space has caught up, buffers are redirected again.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#include "RelayLink.h"

/// The kernel's buffer, for its TCP control block (sequence number first), placed by BTF.
struct sk_buff {
    char cb[48];
} __attribute__((preserve_access_index));

extern void* bpf_cast_to_kern_ctx(void* obj) __ksym;

/// The fields of the kernel's tcp_sock the verdict reads, placed by BTF when the program loads.
struct tcp_sock {
    __u32 copied_seq;  // next byte the owner takes from the socket
    __u32 snd_una;
    __u32 write_seq;   // end of what was written into the socket
    __u64 bytes_acked;
} __attribute__((preserve_access_index));

/// Bytes a direction may leave in its peer's queue before it keeps them for user space.
const volatile __u64 backlog_bound = 1 << 20;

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

/// Each joined socket's peer and byte counts, by socket cookie (RelayLink.h).
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct relay_link);
} links SEC(".maps");

/// What the verdict did, over every joined socket (RelayLink.h): one entry, read with
/// `bpftool map dump name relay_counts`.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct relay_counters);
} relay_counts SEC(".maps");

/// Bytes user space moved from each socket's own queue to its peer, by socket cookie; written
/// by user space only.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, __u64);
} moved SEC(".maps");

/// The cookie of a socket that starts keeping bytes: user space then moves them.
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 64 * 1024);
} kept_notices SEC(".maps");

/// The one entry of relay_counts.
static struct relay_counters* counters(void) {
    __u32 first = 0;
    return bpf_map_lookup_elem(&relay_counts, &first);
}

/// Bytes written into the socket since it connected (acknowledged or still queued).
static __u64 taken(struct tcp_sock* tp) { return tp->bytes_acked + (__u32)(tp->write_seq - tp->snd_una); }

/// Cuts the head of a buffer that repeats bytes already passed on: a retransmission that
/// overlaps what arrived is queued whole, and the kernel hands it to the verdict as it is. False
/// when the buffer is wholly old (nothing to pass on) or could not be cut.
static int cutRepeatedHead(struct __sk_buff* skb, struct relay_link* link, __u64 cookie) {
    struct sk_buff* kernelBuffer = bpf_cast_to_kern_ctx(skb);
    __u32 seq = 0;
    __builtin_memcpy(&seq, kernelBuffer->cb, sizeof seq);
    __u32 end = seq + skb->len;
    __s32 repeated = (__s32)(link->next_seq - seq);
    if (repeated <= 0) {
        link->next_seq = end;
        return 1;
    }
    struct relay_counters* counts = counters();
    if ((__u32)repeated >= skb->len) {
        __sync_fetch_and_add(&link->dropped, skb->len);
        if (counts) __sync_fetch_and_add(&counts->old_dropped, 1);
        return 0;
    }
    __s32 cutting = repeated;
    // At most 4095 bytes per cut, from the buffer's linear part (pulled in first). Buffers that
    // TCP merged in its queue can repeat more than a segment: up to 1 MiB is cut.
    for (int i = 0; i < 257 && repeated > 0; ++i) {
        __s32 cut = repeated > 0xfff ? 0xfff : repeated;
        if (bpf_skb_pull_data(skb, cut) != 0 || bpf_skb_adjust_room(skb, -cut, 0, 0) != 0) break;
        repeated -= cut;
    }
    if (repeated > 0) {
        link->broken = 1;
        if (counts) __sync_fetch_and_add(&counts->links_broken, 1);
        bpf_ringbuf_output(&kept_notices, &cookie, sizeof cookie, 0);
        return 0;
    }
    link->next_seq = end;
    if (counts) {
        __sync_fetch_and_add(&counts->heads_cut, 1);
        __sync_fetch_and_add(&counts->bytes_cut, cutting);
    }
    return 1;
}

SEC("sk_skb/stream_verdict")
int relay_verdict(struct __sk_buff* skb) {
    __u64 cookie = bpf_get_socket_cookie(skb);
    struct relay_link* link = bpf_map_lookup_elem(&links, &cookie);
    if (!link) return SK_DROP;
    // The end of the stream comes as an empty buffer: user space passes it on itself, after
    // the bytes before it.
    if (skb->len == 0 || link->broken) return SK_DROP;

    // Kept bytes not yet read: the socket's reader has not taken every byte before this buffer.
    int behind = 0;
    struct bpf_sock* self = bpf_map_lookup_elem(&sockets, &cookie);
    if (self) {
        struct tcp_sock* tp = bpf_skc_to_tcp_sock(self);
        if (tp) {
            __u32 copied = tp->copied_seq;
            if (!link->started) {
                // Bytes before copied_seq were read before the join, even where this buffer holds them.
                link->seq_base = copied;
                link->next_seq = copied;
                link->started = 1;
            }
            behind = (__u32)(copied - link->seq_base) != (__u32)(link->bytes + link->kept + link->dropped);
        }
        bpf_sk_release(self);
    }
    if (link->started && !cutRepeatedHead(skb, link, cookie)) return SK_DROP;
    __u32 length = skb->len;

    // What waits for the peer's worker: sent towards it minus what the peer took since the join.
    int over = 0;
    if (!behind) {
        __u64 sent = link->bytes + link->peer_base;
        __u64* byUser = bpf_map_lookup_elem(&moved, &cookie);
        if (byUser) sent += *byUser;
        struct bpf_sock* peer = bpf_map_lookup_elem(&sockets, &link->peer);
        if (peer) {
            struct tcp_sock* tp = bpf_skc_to_tcp_sock(peer);
            if (tp) {
                __u64 took = taken(tp);
                over = sent > took && sent - took > backlog_bound;
            }
            bpf_sk_release(peer);
        }
    }

    if (behind || over) {
        __sync_fetch_and_add(&link->kept, length);
        struct relay_counters* counts = counters();
        if (counts) __sync_fetch_and_add(&counts->buffers_kept, 1);
        if (!behind) bpf_ringbuf_output(&kept_notices, &cookie, sizeof cookie, 0);
        return SK_PASS;
    }
    int verdict = bpf_sk_redirect_hash(skb, &sockets, &link->peer, 0);
    if (verdict == SK_PASS) __sync_fetch_and_add(&link->bytes, length);
    return verdict;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
