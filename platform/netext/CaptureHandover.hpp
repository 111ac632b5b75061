#pragma once
// The capture's hand-over across restarts, in one object: what this run takes over from the
// previous one and what it hands to the next through the service manager's store (Handover).
// That is the listeners, with the program that lets the kernel move what waits in a closing
// listener's queue to the stored one; the owner of the rules' table; the links and maps of the
// connect-time programs; and the memory file of the host names learned from DNS answers (remote
// DNS's fake addresses keep theirs in the same store, `store()`). The program's composition
// builds it and passes it to the tunnel host, which calls it at the points of the tunnel's life.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/FileDescriptor.hpp"
#include "platform/bpf/ConnectPrograms.hpp"
#include "platform/netext/Handover.hpp"

namespace kv::bpf {
class ListenerMigration;
}

namespace kv::netext {

class CaptureSettings;

class CaptureHandover {
public:
    /// `store`: none: the capture and what it learned end with the process. `migration`: the
    /// program that lets each flow loop accept on a listener of its own; none: the first listener
    /// of each family accepts for every loop.
    CaptureHandover(std::shared_ptr<Handover> store, std::unique_ptr<kv::bpf::ListenerMigration> migration);
    ~CaptureHandover();
    CaptureHandover(const CaptureHandover&) = delete;
    CaptureHandover& operator=(const CaptureHandover&) = delete;

    /// The service manager's store (none without one), for the other memory files.
    const std::shared_ptr<Handover>& store() const { return store_; }

    // ---- as the tunnel host is built ------------------------------------------------------------

    /// The table this run loads: `preferred`, or its alternate while the previous run's table of
    /// that name still captures.
    std::string tableFor(const std::string& preferred);
    /// Hands the table `table` over through `settings` once it is loaded (the previous run's
    /// goes then), and the learned names: those the previous run handed over are learned again,
    /// and each of this run's goes to the store before it takes effect.
    void takeOver(const std::shared_ptr<CaptureSettings>& settings, const std::string& table);

    // ---- as the tunnel starts and stops (provider strand) ------------------------------------------

    /// The previous run's listeners by store name (at the first start; none after).
    std::map<std::string, kv::UniqueFd> takeListeners();
    /// The program that moves a closing listener's queue; none where the composition has none.
    const kv::bpf::ListenerMigration* migration() const { return migration_.get(); }
    /// The tunnel runs: its listeners (store names and descriptors, still owned by the caller)
    /// and the connect-time programs' links and maps that serve it (none: the previous run's go)
    /// are stored, and the memory files written afresh.
    void serving(const std::vector<std::pair<std::string, int>>& listeners,
                 const std::vector<kv::bpf::ConnectPrograms::Stored>& programs);
    /// A requested stop: nothing of the capture stays with the store.
    void release();

private:
    const std::shared_ptr<Handover> store_;
    const std::unique_ptr<kv::bpf::ListenerMigration> migration_;
};

}  // namespace kv::netext
