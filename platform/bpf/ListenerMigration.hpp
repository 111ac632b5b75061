#pragma once
// Listeners that share one port (SO_REUSEPORT) each keep a queue of their own: when one of them
// closes, the kernel resets what waits in its queue, unless a program of the group allows the
// connections to move. This one allows it and otherwise leaves the choice to the kernel's hash:
// attached to a group, a listener that closes (its process ended) passes what waits in its queue
// to a listener of the group that stays open.

#include <memory>
#include <string>
#include <system_error>

namespace kv::bpf {

class ListenerMigration {
public:
    /// Loads the program; null when the kernel or the process's rights refuse it (it needs
    /// CAP_BPF and CAP_NET_ADMIN), and `reason` says why.
    static std::unique_ptr<ListenerMigration> load(std::string& reason);

    ~ListenerMigration();
    ListenerMigration(const ListenerMigration&) = delete;
    ListenerMigration& operator=(const ListenerMigration&) = delete;

    /// Attaches the program to the group of `listener` (a TCP socket with SO_REUSEPORT, bound
    /// or listening); the group keeps it while any of its listeners is open.
    std::error_code attach(int listener) const;

private:
    explicit ListenerMigration(int program) : program_(program) {}
    int program_;
};

}  // namespace kv::bpf
