// Loading the connect-time programs, attaching each part, and taking over what an earlier run left.
#include "platform/bpf/ConnectPrograms.hpp"

namespace kv::bpf {

// Loads the connect-time programs, attaches them to a cgroup in three independent parts, and keeps
// their links and maps for as long as they are needed. ConnectPrograms::attach opens the object,
// puts fitting carried maps in place, loads, sorts the programs into groups and then links each
// group; stored lists the result for a later run to take over. The state lives in one
// LoadedPrograms, which the notes, marks and DNS objects refer to, and its mutex guards the groups
// while they are listed, detached or attached again. jobsOf hands out those three as pointers that
// share ownership of the whole, so any one of them keeps the programs loaded; null gives an empty
// set.
ConnectJobs jobsOf(std::shared_ptr<ConnectPrograms> programs) {
    if (!programs) return {};
    return {programs, {programs, &programs->notes()}, {programs, &programs->marks()}, {programs, &programs->dns()}};
}

}  // namespace kv::bpf

#if KV_HAVE_BPF

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/bpf/detail/LoadedPrograms.hpp"

namespace kv::bpf {

namespace {

// libbpf prints to standard error unless given a function of its own. Failures reach the caller as
// text through failure instead.
int ignoreLibbpfOutput(libbpf_print_level, const char*, va_list) { return 0; }

// Reads errno, so it has to come straight after the call that failed, before another call can
// change it.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

/// What kind of BPF object `fd` is, as its anonymous inode is named ("bpf-map", "bpf_link"…);
/// empty for anything else.
std::string objectKind(int fd) {
    char target[64] = {};
    const auto path = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the text is taken by the length it returns.
    // "anon_inode:bpf-map" gives "bpf-map"; an ordinary file's path lacks the prefix and gives an
    // empty string.
    const auto n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string_view text(target, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "anon_inode:";
    if (!text.starts_with(prefix)) return {};
    return std::string(text.substr(prefix.size()));
}

/// Why the carried `fd` is not a map like `map` (same type, sizes, flags and name); nothing: it is.
std::optional<std::string> mapMismatch(int fd, const bpf_map* map) {
    // The kind is settled first because the description call also answers for programs and links,
    // and fills a different structure for them.
    if (objectKind(fd) != "bpf-map") return "not a BPF map";
    bpf_map_info info{};
    std::uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return failure("its description cannot be read");
    // The programs are loaded against these sizes, so a map that differs in any of them cannot
    // stand in for the new one.
    if (info.type != static_cast<std::uint32_t>(bpf_map__type(map)) || info.key_size != bpf_map__key_size(map) ||
        info.value_size != bpf_map__value_size(map) || info.max_entries != bpf_map__max_entries(map) ||
        info.map_flags != bpf_map__map_flags(map))
        return "a map of another type or size";
    // The kernel keeps only 15 characters of a map's name and a zero, so no more than 15 are
    // compared; a longer name matches by its first 15.
    if (std::strncmp(info.name, bpf_map__name(map), sizeof info.name - 1) != 0) return "a map of another name";
    return std::nullopt;
}

/// Why the carried `fd` is not a link of `cgroup` at the attach point `type`; nothing: it is.
std::optional<std::string> linkMismatch(int fd, std::uint64_t cgroup, bpf_attach_type type) {
    if (objectKind(fd) != "bpf_link") return "not a BPF link";
    bpf_link_info info{};
    std::uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return failure("its description cannot be read");
    if (info.type != BPF_LINK_TYPE_CGROUP) return "not a link of a cgroup";
    // A link that was detached reports cgroup 0, so it is turned away here as well.
    if (info.cgroup.cgroup_id != cgroup) return "a link of another cgroup";
    if (info.cgroup.attach_type != static_cast<std::uint32_t>(type)) return "a link at another attach point";
    return std::nullopt;
}

}  // namespace

// Attaches one part, all of its links or none. Each link is first sought among the carried ones
// and otherwise created; the first that can be had neither way undoes those before it and leaves
// the reason in refusedBecause. Other parts are not touched.
bool detail::LoadedPrograms::attach(Part part, const ConnectPrograms::Carried& carried) {
    auto& [links, refusedBecause, attached] = group(part);
    refusedBecause.clear();
    for (auto& link : links) {
        const auto type = bpf_program__expected_attach_type(link.program);
        const std::string name = std::string(kStoredLinkPrefix) + bpf_program__name(link.program);
        link.fd.reset();
        link.carried = false;
        if (const int fd = carried ? carried(name) : -1; fd >= 0) {
            auto why = linkMismatch(fd, cgroupId, type);
            // The update swaps the program inside the existing link, so the cgroup is at no moment
            // without one.
            if (!why && bpf_link_update(fd, bpf_program__fd(link.program), nullptr) != 0)
                why = failure("the kernel refused to give it this run's program");
            if (why) {
                refused.push_back("\"" + name + "\": " + *why);
            } else {
                // The carried descriptor is only borrowed, so the link keeps a duplicate of its
                // own. It is numbered 3 or higher, clear of the standard streams, and closes on
                // exec.
                link.fd = detail::OwnedFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
                link.carried = static_cast<bool>(link.fd);
            }
        }
        if (!link.fd) {
            // Refusing only at the last link means the earlier ones exist by then, so the undoing
            // below has something to undo. EPERM gives failure an error to name.
            if (refuse && &link == &links.back() && refuse(part))
                errno = EPERM;
            else
                link.fd = detail::OwnedFd(bpf_link_create(bpf_program__fd(link.program), cgroup.get(), type, nullptr));
        }
        if (link.fd) continue;
        // The text is made before detach, whose calls may overwrite errno.
        refusedBecause = failure(
            ("the kernel refused to attach " + std::string(bpf_program__name(link.program)) + " (" + cgroupPath + ")")
                .c_str());
        detach(part);
        return false;
    }
    attached = true;
    return true;
}

void detail::LoadedPrograms::detach(Part part) {
    auto& group = this->group(part);
    for (auto& link : group.links) {
        // Closing the descriptor alone would leave the program attached wherever another holder
        // has the link. Detaching ends it for all of them.
        if (link.fd) bpf_link_detach(link.fd.get());
        link.fd.reset();
        link.carried = false;
    }
    group.attached = false;
}

// The order of steps is fixed: maps can be exchanged only between open and load, links need loaded
// programs, and the maps' descriptors are read after the load. Null comes back only when the
// cgroup cannot be opened or the object cannot be opened or loaded; a carried map that does not
// fit is noted in refused and a new one takes its place.
std::unique_ptr<ConnectPrograms> ConnectPrograms::attach(const std::string& cgroup, std::string& reason,
                                                         const Carried& carried, Refuse refuse) {
    libbpf_set_print(ignoreLibbpfOutput);
    auto program = std::make_unique<detail::LoadedPrograms>();
    program->cgroupPath = cgroup;
    program->refuse = std::move(refuse);
    program->cgroup = detail::OwnedFd(::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folder {};
    if (!program->cgroup || ::fstat(program->cgroup.get(), &folder) != 0) {
        reason = failure(("cannot open the cgroup " + cgroup).c_str());
        return nullptr;
    }
    // A cgroup's id is its folder's inode number.
    program->cgroupId = folder.st_ino;
    program->skeleton = connect_bpf__open();
    if (!program->skeleton) {
        reason = failure("the kernel refused the connect-time program");
        return nullptr;
    }
    auto* skeleton = program->skeleton;
    // The earlier run's maps, where they fit, with what they hold.
    bpf_map* map = nullptr;
    // Load creates each map that has no descriptor yet, so a map given one here keeps its
    // contents.
    bpf_object__for_each_map(map, skeleton->obj) {
        const std::string name = std::string(kStoredMapPrefix) + bpf_map__name(map);
        bool reused = false;
        if (const int fd = carried ? carried(name) : -1; fd >= 0) {
            auto why = mapMismatch(fd, map);
            if (!why && bpf_map__reuse_fd(map, fd) != 0) why = failure("it cannot be used");
            if (why)
                program->refused.push_back("\"" + name + "\": " + *why);
            else
                reused = true;
        }
        // The flag is what stored later reports as carried.
        program->maps.emplace_back(map, reused);
    }
    if (connect_bpf__load(skeleton) != 0) {
        reason = failure("the kernel refused the connect-time program");
        return nullptr;
    }
    auto& progs = skeleton->progs;
    // The order in each group is the order of attaching, and the last program is the one at which
    // the refuse hook is asked.
    auto& notes = program->group(Part::notes).links;
    for (auto* prog : {progs.note_tcp_connect, progs.note_udp_connect4, progs.note_udp_connect6, progs.note_udp_send4,
                       progs.note_udp_send6})
        notes.push_back({prog, {}, false});
    auto& scope = program->group(Part::scope).links;
    for (auto* prog : {progs.mark_named_connect4, progs.mark_named_connect6, progs.mark_named_udp})
        scope.push_back({prog, {}, false});
    auto& dns = program->group(Part::dns).links;
    for (auto* prog :
         {progs.redirect_dns_connect4, progs.redirect_dns_connect6, progs.redirect_dns_send4, progs.redirect_dns_send6,
          progs.restore_dns_recv4, progs.restore_dns_recv6, progs.restore_dns_peer4, progs.restore_dns_peer6})
        dns.push_back({prog, {}, false});
    // Nothing is checked here: a refused part does not fail the load, and runs and refusedBecause
    // tell of it afterwards.
    program->attach(carried);
    program->serving = bpf_map__fd(skeleton->maps.serving_netns);
    program->redirect = bpf_map__fd(skeleton->maps.dns_redirect);
    program->scoped = bpf_map__fd(skeleton->maps.dns_scoped);
    program->origins = bpf_map__fd(skeleton->maps.dns_origins);
    program->connections = bpf_map__fd(skeleton->maps.connections);
    program->sockets = bpf_map__fd(skeleton->maps.sockets);
    program->ports = bpf_map__fd(skeleton->maps.udp_ports);
    program->scope = bpf_map__fd(skeleton->maps.app_scope);
    program->names = bpf_map__fd(skeleton->maps.app_names);
    program->patterns = bpf_map__fd(skeleton->maps.app_patterns);
    std::unique_ptr<ConnectPrograms> programs(new ConnectPrograms(std::move(program)));
    programs->notes().noteUDPPort(53);
    return programs;
}

bool ConnectPrograms::runs(Part part) const { return !programs_->refusedPart(part); }

// Empty where runs is true, as both ask refusedPart.
std::string ConnectPrograms::refusedBecause(Part part) const { return programs_->refusedPart(part).value_or(""); }

// Asks the kernel about each link still held and reports the first that was detached, since a part
// that lost one link no longer does its whole job. A link whose description cannot be read is not
// counted as detached.
std::optional<std::string> detail::LoadedPrograms::lapsed(Part part) const {
    const auto& group = this->group(part);
    if (!group.attached) return std::nullopt;
    for (const auto& link : group.links) {
        if (!link.fd) continue;
        bpf_link_info info{};
        std::uint32_t length = sizeof info;
        // A detached cgroup link keeps its descriptor but names no cgroup.
        if (bpf_obj_get_info_by_fd(link.fd.get(), &info, &length) == 0 && info.type == BPF_LINK_TYPE_CGROUP &&
            info.cgroup.cgroup_id == 0)
            return "the link of " + std::string(bpf_program__name(link.program)) + " was detached (" + cgroupPath + ")";
    }
    return std::nullopt;
}

// The descriptors stay owned by the loaded programs, so a caller that needs one for longer has to
// duplicate it. Links of a detached part have no descriptor and are left out, while the maps are
// listed either way.
std::vector<ConnectPrograms::Stored> ConnectPrograms::stored() const {
    std::vector<Stored> stored;
    std::lock_guard lock(programs_->mutex);
    for (const auto& group : programs_->groups)
        for (const auto& link : group.links)
            if (link.fd)
                stored.push_back(
                    {std::string(kStoredLinkPrefix) + bpf_program__name(link.program), link.fd.get(), link.carried});
    for (const auto& [map, carried] : programs_->maps)
        stored.push_back({std::string(kStoredMapPrefix) + bpf_map__name(map), bpf_map__fd(map), carried});
    return stored;
}

const std::vector<std::string>& ConnectPrograms::refused() const { return programs_->refused; }

bool ConnectPrograms::serve(std::uint64_t netns) {
    const std::uint32_t zero = 0;
    return bpf_map_update_elem(programs_->serving, &zero, &netns, BPF_ANY) == 0;
}

// Ends the links only. The loaded programs and their maps remain, which is what lets reattach
// start again with the same contents.
void ConnectPrograms::detach() {
    std::lock_guard lock(programs_->mutex);
    for (const auto part : kParts) programs_->detach(part);
}

bool ConnectPrograms::attached() const {
    std::lock_guard lock(programs_->mutex);
    return std::any_of(programs_->groups.begin(), programs_->groups.end(),
                       [](const auto& group) { return group.attached; });
}

bool ConnectPrograms::reattach() {
    std::lock_guard lock(programs_->mutex);
    bool any = false;
    // The attempt stands before any, so a success does not cut the later parts short: if notes
    // attaches, scope and dns are still tried. A part already attached is skipped, as attach would
    // first drop its links. Nothing is carried here, so the links are new.
    for (const auto part : kParts) any = (programs_->group(part).attached || programs_->attach(part, {})) || any;
    return any;
}

// The three job objects keep references to *programs_, so programs_ has to be initialised before
// them. They refer to the object on the heap, which stays where it is when the pointer is moved
// in.
ConnectPrograms::ConnectPrograms(std::unique_ptr<detail::LoadedPrograms> programs)
    : programs_(std::move(programs)), notes_(*programs_), marks_(*programs_), dns_(*programs_) {}
// Defined here, where LoadedPrograms is a complete type and can be deleted.
ConnectPrograms::~ConnectPrograms() = default;

}  // namespace kv::bpf

#endif
