#pragma once
// The kernel's connect-time programs: BPF programs on the connect path of a cgroup v2 group,
// loaded together as one object and attached in three parts, each with one job and its own view
// for the one object that uses it: the notes of who connected (`ConnectNotes`), the marks of the
// named applications' sockets (`ApplicationMarks`) and DNS to link-local resolvers sent to the
// extension (`DNSRedirection`). All of them act only on the network namespace the extension
// serves (`serve`).
//
// The programs can outlive the process: their links and maps are handed to the service
// manager's store (`stored`), which keeps them attached, acting on the maps as the run left
// them. The next run takes them back (`attach` with what was carried): it loads its programs
// over the same maps and swaps them into the same links (the attachment never lapses).

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bpf/ApplicationMarks.hpp"
#include "platform/bpf/ConnectNotes.hpp"
#include "platform/bpf/DNSRedirection.hpp"

namespace kv::bpf {

/// Store names of the links ("bpf-link-<program>") and maps ("bpf-map-<map>").
inline constexpr std::string_view kStoredLinkPrefix = "bpf-link-";
inline constexpr std::string_view kStoredMapPrefix = "bpf-map-";

class ConnectPrograms {
public:
    /// The programs' three jobs, loaded together (one object, the `serving_netns` map shared)
    /// and attached each on its own: a part whose programs the kernel refuses loses only its job.
    enum class Part {
        notes,  // who connected: sock_ops, UDP connect and sendmsg
        scope,  // the marks of the named applications' sockets: connect and sock_create
        dns,    // DNS to link-local resolvers to the extension: connect, sendmsg, recvmsg, getpeername
    };
    static constexpr std::array<Part, 3> kParts{Part::notes, Part::scope, Part::dns};

    /// What an earlier run left, by store name: a descriptor (borrowed; -1: none came).
    using Carried = std::function<int(const std::string& name)>;
    /// Whether to take `part` as refused by the kernel at its last link (a test's fault; the
    /// links made before it go as they would).
    using Refuse = std::function<bool(Part part)>;

    /// Loads the programs and attaches them to the cgroup v2 folder `cgroup` (the hierarchy's
    /// root covers every process), each part on its own (see `runs`). Null when the build, the
    /// kernel or the process's rights refuse the load (it needs CAP_BPF, CAP_NET_ADMIN and
    /// CAP_PERFMON); `reason` says why.
    /// `carried`: the links and maps an earlier run left. Each is checked as hostile (a map of
    /// the program's type, sizes and name; a link to this cgroup at the program's attach point);
    /// a map that fits is used in place of a new one, with what it holds, and a link that fits
    /// is given this run's program; one that does not fit is left (`refused` says why).
    static std::unique_ptr<ConnectPrograms> attach(const std::string& cgroup, std::string& reason,
                                                   const Carried& carried = {}, Refuse refuse = {});

    /// Closes its links and maps: the programs stay attached only where the store holds them.
    ~ConnectPrograms();
    ConnectPrograms(const ConnectPrograms&) = delete;
    ConnectPrograms& operator=(const ConnectPrograms&) = delete;

    /// Each part's view, for the one object that uses it; they live as long as this does.
    ConnectNotes& notes() { return notes_; }
    ApplicationMarks& marks() { return marks_; }
    DNSRedirection& dns() { return dns_; }

    /// Whether the part's programs were attached at the last attach (they may be detached
    /// since); else why the kernel refused them.
    bool runs(Part part) const;
    std::string refusedBecause(Part part) const;

    /// Has every program act on the sockets of the network namespace `netns` (its cookie) only;
    /// 0: on none. False where the kernel refused the map's update.
    bool serve(std::uint64_t netns);

    /// A link or map as the store keeps it: `carried` when it came from the earlier run.
    struct Stored {
        std::string name;
        int fd = -1;  // owned here
        bool carried = false;
    };
    /// The links of the parts attached and every map, by their store names.
    std::vector<Stored> stored() const;
    /// What of the carried links and maps did not fit, and why (each "\"<name>\": why").
    const std::vector<std::string>& refused() const;

    /// Ends every link at once, also where the store holds one of them: nothing acts until
    /// `reattach`.
    void detach();
    /// Whether a part's links are attached.
    bool attached() const;
    /// New links after `detach`, to the same maps, each part on its own; false where the kernel
    /// refused every part (`runs` and `refusedBecause` tell each part's).
    bool reattach();

private:
    explicit ConnectPrograms(std::unique_ptr<detail::LoadedPrograms> programs);
    std::unique_ptr<detail::LoadedPrograms> programs_;
    ConnectNotes notes_;
    ApplicationMarks marks_;
    DNSRedirection dns_;
};

/// The programs' jobs, each for its one user; each keeps the loaded programs alive. All of them
/// none where the programs are not loaded.
struct ConnectJobs {
    std::shared_ptr<ConnectPrograms> programs;  // attached, served and handed over as a whole
    std::shared_ptr<ConnectNotes> notes;
    std::shared_ptr<ApplicationMarks> marks;
    std::shared_ptr<DNSRedirection> dns;
    explicit operator bool() const { return programs != nullptr; }
};
ConnectJobs jobsOf(std::shared_ptr<ConnectPrograms> programs);

/// Where the cgroup v2 hierarchy's root is mounted (/sys/fs/cgroup on a unified system,
/// /sys/fs/cgroup/unified beside the v1 hierarchies): from this process's mount table, else
/// the usual places, else, in a mount namespace without it (`ip netns exec` mounts a /sys of its
/// own), as the processes that started this one see it (through /proc/<pid>/root); nothing
/// without one.
std::optional<std::string> cgroup2Mount();

}  // namespace kv::bpf
