// The maps' values that the relay program (relay.bpf.c) and user space (SocketJoin.cpp) share:
// one definition, compiled by both. Plain C with the kernel's fixed-width types; SocketJoin.cpp
// checks the sizes and offsets it relies on.
#ifndef KV_PLATFORM_BPF_RELAY_LINK_H
#define KV_PLATFORM_BPF_RELAY_LINK_H

#include <linux/types.h>

/// A joined socket's peer and byte counts, by socket cookie (the `links` map). User space writes
/// a link only before its socket is watched; the program updates it after.
struct relay_link {
    __u64 peer;       // cookie of the socket that sends what this one receives
    __u64 peer_base;  // bytes the peer had taken before the join
    __u64 bytes;      // received and redirected to the peer
    __u64 kept;       // received and kept in this socket's own queue for user space
    __u32 seq_base;   // copied_seq at the first verdict
    __u32 started;
    __u64 dropped;   // received again whole (already passed on) and dropped
    __u32 next_seq;  // sequence number of the first byte no buffer has brought yet
    __u32 broken;    // a buffer could not be cut: the stream is no longer whole
};

/// What the program did, over every joined socket since it was loaded (the one entry of the
/// `relay_counts` map; `bpftool map dump name relay_counts` shows it).
struct relay_counters {
    __u64 heads_cut;     // buffers whose repeated head was cut off
    __u64 bytes_cut;     // bytes those heads held
    __u64 old_dropped;   // buffers that were wholly old (already passed on), dropped
    __u64 buffers_kept;  // buffers kept in the receiving socket's own queue for user space
    __u64 links_broken;  // links marked broken: a repeated head could not be cut
};

#endif
