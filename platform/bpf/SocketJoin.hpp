#pragma once
// Joins two connected TCP sockets inside the kernel: a BPF program redirects what each one
// receives to the other's send side and counts the bytes, so that relayed bytes never reach
// user space. Loaded once per process; every join goes through the one loaded program.
// What waits for a socket's sending is bounded: past the bound, a socket keeps what it receives
// in its own queue (charged to its receive buffer, so its sender's window closes) and user
// space moves those bytes on (`kept`, `setMoved`, `takeKeptNotices`).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace kv::bpf {

/// The two sockets of one join, by socket cookie.
struct JoinedPair {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

/// Bytes each socket of a pair received and handed to the other since the join (by the kernel
/// or moved by user space).
struct JoinedBytes {
    std::uint64_t fromFirst = 0;
    std::uint64_t fromSecond = 0;
};

/// What one joined socket received since the join, by where it went.
struct ReceivedBytes {
    std::uint64_t redirected = 0;  // into the peer's queue, by the kernel
    std::uint64_t kept = 0;        // into the socket's own queue, for user space to move
    bool broken = false;           // a repeated head could not be cut off: the stream is not whole
};

/// What the program did over every socket it saw since it loaded (its `relay_counts` map).
struct RelayCounts {
    std::uint64_t headsCut = 0;     // buffers whose repeated head was cut off
    std::uint64_t bytesCut = 0;     // bytes those heads held
    std::uint64_t oldDropped = 0;   // buffers that were wholly old, dropped
    std::uint64_t buffersKept = 0;  // buffers kept in the receiving socket's queue for user space
    std::uint64_t linksBroken = 0;  // links marked broken: a repeated head could not be cut
};

class SocketJoin {
public:
    /// Loads and attaches the program. Null when the kernel or the process's rights refuse it
    /// (not root, no BPF, an older kernel) or when the build lacks it; `reason` says which, with
    /// the verifier's last words where it refused the program.
    static std::shared_ptr<SocketJoin> load(std::string& reason);

    /// Whether this kernel, with this process's rights, can run a join at all: a socket hash map
    /// and a stream verdict program can be made. Where it can and `load` fails, the program is
    /// at fault, not the machine. False with `reason` (no BPF, no socket maps, no rights, a
    /// build without libbpf).
    static bool kernelCanJoin(std::string& reason);

    ~SocketJoin();
    SocketJoin(const SocketJoin&) = delete;
    SocketJoin& operator=(const SocketJoin&) = delete;

    /// Joins two established TCP sockets, then has the kernel pass on what either had already
    /// received. `takenBy*` is what each socket had taken into its send queue before (bytesTaken).
    /// Fails (and leaves both as they were) for a socket that is not established, e.g. one whose
    /// peer already ended its stream, or when the maps are full.
    JoinedPair join(int first, int second, std::uint64_t takenByFirst, std::uint64_t takenBySecond,
                    std::error_code& ec);
    /// Takes both sockets out of the kernel relay (call before closing them) and returns the
    /// pair's last counts.
    JoinedBytes unjoin(const JoinedPair& pair);
    /// Counts of a joined pair (zero for a pair not joined).
    JoinedBytes bytes(const JoinedPair& pair) const;

    /// What the joined socket `cookie` received, by where it went.
    ReceivedBytes received(std::uint64_t cookie) const;
    /// Tells the program how many kept bytes of socket `cookie` user space has written to its
    /// peer (in total): call it after writing them and before reading them out of the socket.
    void setMoved(std::uint64_t cookie, std::uint64_t total);
    /// A descriptor that becomes readable when a socket starts keeping bytes.
    int keptNotices() const;
    /// Calls `each` with the cookie of every socket that started keeping bytes since the last
    /// call. One thread at a time.
    void takeKeptNotices(const std::function<void(std::uint64_t cookie)>& each);

    /// What the program did so far, over every socket.
    RelayCounts counts() const;

    /// The loaded program (SocketJoin.cpp).
    struct Program;

private:
    explicit SocketJoin(std::unique_ptr<Program> program);
    std::unique_ptr<Program> program_;
};

/// The socket's cookie (SO_COOKIE); 0 with `ec` set on failure.
std::uint64_t socketCookie(int fd, std::error_code& ec);

/// Bytes written to the socket since it connected that it took into its send queue
/// (acknowledged or not). A lower bound while the count grows; exact once it stops.
std::uint64_t bytesTaken(int fd, std::error_code& ec);

/// Bytes waiting in the socket's receive queue (SIOCINQ); takes the socket's lock, so the
/// kernel's work on bytes that had already arrived is done when it returns.
std::size_t bytesWaiting(int fd, std::error_code& ec);

}  // namespace kv::bpf
