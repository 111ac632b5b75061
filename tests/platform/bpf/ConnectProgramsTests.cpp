// The connect-time notes, on a cgroup of the test's own: a note is taken once, and nothing is
// noted for a namespace the programs do not serve. Each of the three parts (notes, the
// applications' marks, the DNS redirection) is attached on its own: one the kernel refuses
// leaves the other two working. The programs outlive the run that hands
// their links and maps to a store, and the next run takes them back; a part that does not fit
// is replaced. A scope that differs from what the maps hold only in its device mark is told.

#include "platform/bpf/ConnectPrograms.hpp"
#include "platform/bpf/NetnsCookie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/async/FileDescriptor.hpp"
#include "tests/support/Cgroup.hpp"
#include "tests/support/Command.hpp"
#include "tests/support/Netns.hpp"

namespace kv::bpf {
namespace {

/// A loopback listener, and connections to it from a process of the test's group.
class Connections {
public:
    explicit Connections(const kv::testing::TestCgroup& cgroup) : cgroup_(cgroup) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 &&
              ::listen(listener_.get(), 16) == 0;
        socklen_t length = sizeof address_;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address_), &length);
        port_ = ntohs(address_.sin_port);
        std::error_code ec;
        netns_ = netnsCookie(listener_.get(), ec);
        ok_ = ok_ && !ec;
    }
    bool ok() const { return ok_; }
    std::uint64_t netns() const { return netns_; }

    /// A process of the group connects; the note is keyed by its side of the connection.
    OwnerKey connectOnce() { return connectOnce("").key; }

    struct Run {
        OwnerKey key;
        std::string output;
    };
    /// The same, with `then` run after the connection (python, with the connection's mark in
    /// `mark`).
    Run connectOnce(const std::string& then) {
        auto run = kv::testing::runCommand(
            cgroup_.wrap({"python3", "-c",
                          "import socket\nt = socket.create_connection(('127.0.0.1', " + std::to_string(port_) +
                              "), 5)\nmark = t.getsockopt(socket.SOL_SOCKET, 36)\nt.close()\n" + then}));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        kv::UniqueFd accepted(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted);
        OwnerKey key;
        key.netns = netns_;
        key.protocol = IPPROTO_TCP;
        key.family = 4;
        std::memcpy(key.local.data(), &peer.sin_addr, 4);
        std::memcpy(key.remote.data(), &address_.sin_addr, 4);
        key.localPort = ntohs(peer.sin_port);
        key.remotePort = port_;
        return {key, run.output};
    }

private:
    const kv::testing::TestCgroup& cgroup_;
    kv::UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address_{};
    std::uint16_t port_ = 0;
    std::uint64_t netns_ = 0;
    bool ok_ = false;
};

/// What a store keeps of `programs`: duplicates of its links and maps, by name.
std::map<std::string, kv::UniqueFd> storeOf(const ConnectPrograms& programs) {
    std::map<std::string, kv::UniqueFd> store;
    for (const auto& stored : programs.stored()) store[stored.name] = kv::UniqueFd(::dup(stored.fd));
    return store;
}

ConnectPrograms::Carried carriedFrom(const std::map<std::string, kv::UniqueFd>& store) {
    return [&store](const std::string& name) {
        auto found = store.find(name);
        return found == store.end() ? -1 : found->second.get();
    };
}

TEST(ConnectPrograms, ANoteIsTakenOnceAndOnlyWhileTheNamespaceIsServed) {
    std::string reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    auto programs = ConnectPrograms::attach(cgroup->path(), reason);
    if (!programs) GTEST_SKIP() << reason;
    Connections connections(*cgroup);
    ASSERT_TRUE(connections.ok());
    const auto netns = connections.netns();
    auto connectOnce = [&] { return connections.connectOnce(); };

    ASSERT_TRUE(programs->serve(netns));
    const auto key = connectOnce();
    const auto first = programs->notes().take(key);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, std::filesystem::canonical("/usr/bin/python3").filename().string());
    EXPECT_EQ(programs->notes().take(key), std::nullopt) << "a note is taken once";

    ASSERT_TRUE(programs->serve(0));
    EXPECT_EQ(programs->notes().take(connectOnce()), std::nullopt) << "noted while no namespace is served";
    ASSERT_TRUE(programs->serve(netns + 1));
    EXPECT_EQ(programs->notes().take(connectOnce()), std::nullopt) << "noted for another namespace";
}

// A run ends with its links and maps in a store: the programs go on noting, on the same maps,
// and the next run takes them back (its programs swapped into the same links, no link more)
// and reads what was noted meanwhile. A detach ends them, also those the store holds.
TEST(ConnectPrograms, TheProgramsOutliveTheirRunAndTheNextTakesThemBack) {
    std::string reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    auto first = ConnectPrograms::attach(cgroup->path(), reason);
    if (!first) GTEST_SKIP() << reason;
    Connections connections(*cgroup);
    ASSERT_TRUE(connections.ok());
    ASSERT_TRUE(first->serve(connections.netns()));
    auto store = storeOf(*first);
    const auto links = cgroup->attachedLinks();
    first.reset();
    EXPECT_EQ(cgroup->attachedLinks(), links) << "the store's links went with the run";

    const auto meanwhile = connections.connectOnce();
    auto second = ConnectPrograms::attach(cgroup->path(), reason, carriedFrom(store));
    ASSERT_TRUE(second) << reason;
    EXPECT_TRUE(second->refused().empty()) << second->refused().front();
    for (const auto& stored : second->stored()) EXPECT_TRUE(stored.carried) << stored.name;
    EXPECT_EQ(second->stored().size(), store.size());
    EXPECT_EQ(cgroup->attachedLinks(), links) << "links were added, not taken over";
    const auto noted = second->notes().take(meanwhile);
    ASSERT_TRUE(noted) << "what was noted between the runs is lost";
    EXPECT_EQ(noted->name, std::filesystem::canonical("/usr/bin/python3").filename().string());

    second->detach();
    EXPECT_FALSE(second->attached());
    if (links) {
        EXPECT_EQ(cgroup->attachedLinks(), 0u) << "a link the store holds stayed attached";
    }
    EXPECT_EQ(second->notes().take(connections.connectOnce()), std::nullopt) << "noted after the detach";
    // Attached again for a later start.
    ASSERT_TRUE(second->reattach());
    EXPECT_EQ(second->notes().take(connections.connectOnce()).has_value(), true);
}

// Each part handed over is checked: one that is not what its name says (another kind of
// descriptor, a link of another cgroup or attach point, a map of another layout) is left and a
// new one made in its place; the rest is taken over.
TEST(ConnectPrograms, AHandedOverPartThatDoesNotFitIsReplaced) {
    std::string reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    auto other = kv::testing::TestCgroup::create(reason);
    if (!other) GTEST_SKIP() << reason;
    auto first = ConnectPrograms::attach(cgroup->path(), reason);
    if (!first) GTEST_SKIP() << reason;
    auto elsewhere = ConnectPrograms::attach(other->path(), reason);
    ASSERT_TRUE(elsewhere) << reason;
    auto mine = storeOf(*first), theirs = storeOf(*elsewhere);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    kv::UniqueFd reading(pipe[0]), writing(pipe[1]);
    kv::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

    struct Case {
        std::string name;
        int fd;
        std::string why;
    };
    const std::vector<Case> cases{
        {"bpf-link-note_tcp_connect", reading.get(), "not a BPF link"},
        {"bpf-link-mark_named_udp", mine.at("bpf-map-app_scope").get(), "not a BPF link"},
        {"bpf-link-note_udp_send4", mine.at("bpf-link-note_udp_connect4").get(), "a link at another attach point"},
        {"bpf-link-note_udp_connect6", theirs.at("bpf-link-note_udp_connect6").get(), "a link of another cgroup"},
        {"bpf-map-app_scope", mine.at("bpf-map-connections").get(), "a map of another type or size"},
        {"bpf-map-app_names", mine.at("bpf-map-dns_scoped").get(), "a map of another type or size"},
        {"bpf-map-serving_netns", socket.get(), "not a BPF map"},
    };
    auto second = ConnectPrograms::attach(cgroup->path(), reason, [&](const std::string& name) {
        for (const auto& c : cases)
            if (c.name == name) return c.fd;
        return mine.contains(name) ? mine.at(name).get() : -1;
    });
    ASSERT_TRUE(second) << reason;
    std::map<std::string, ConnectPrograms::Stored> stored;
    for (const auto& part : second->stored()) stored[part.name] = part;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = "\"" + c.name + "\": " + c.why;
        EXPECT_NE(std::find(second->refused().begin(), second->refused().end(), expected), second->refused().end());
        ASSERT_TRUE(stored.contains(c.name)) << "nothing in its place";
        EXPECT_FALSE(stored[c.name].carried);
        EXPECT_GE(stored[c.name].fd, 0);
    }
    EXPECT_EQ(second->refused().size(), cases.size());
    EXPECT_TRUE(stored["bpf-link-note_udp_connect4"].carried);
    EXPECT_TRUE(stored["bpf-map-connections"].carried);
    // Nothing stays once nothing holds them.
    for (auto* programs : {&first, &second, &elsewhere}) programs->reset();
    mine.clear();
    theirs.clear();
    for (const auto* group : {cgroup.get(), other.get()})
        if (auto attached = group->attachedLinks()) {
            EXPECT_EQ(*attached, 0u) << group->path();
        }
}

/// What a process of the group did: the note of its TCP connection, its socket's mark, and
/// whether its UDP socket to a link-local resolver was sent to the loopback listener.
struct Outcome {
    bool noted = false;
    std::uint32_t mark = 0;
    bool redirected = false;
};

// The kernel refuses one part's last program: that part's links all go (none half attached,
// none handed to the store) and it says why; the other two parts do their jobs. A datagram is
// sent only where the socket was sent to the loopback listener.
TEST(ConnectPrograms, APartTheKernelRefusesLeavesTheOtherTwoWorking) {
    using Part = ConnectPrograms::Part;
    std::string reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    const auto python = std::filesystem::canonical("/usr/bin/python3").filename().string();
    kv::UniqueFd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in dnsAddress{};
    dnsAddress.sin_family = AF_INET;
    dnsAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof dnsAddress;
    ASSERT_EQ(::bind(dns.get(), reinterpret_cast<sockaddr*>(&dnsAddress), sizeof dnsAddress), 0);
    ASSERT_EQ(::getsockname(dns.get(), reinterpret_cast<sockaddr*>(&dnsAddress), &length), 0);
    const timeval bound{5, 0};
    ASSERT_EQ(::setsockopt(dns.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    const std::uint32_t markBase = 0x6b800000, classes = 0x4;

    if (!ConnectPrograms::attach(cgroup->path(), reason)) GTEST_SKIP() << reason;

    for (const auto refused : ConnectPrograms::kParts) {
        SCOPED_TRACE(static_cast<int>(refused));
        auto programs = ConnectPrograms::attach(cgroup->path(), reason, {}, [&](Part part) { return part == refused; });
        ASSERT_TRUE(programs) << "a refused part took the others with it: " << reason;
        for (const auto part : ConnectPrograms::kParts) {
            EXPECT_EQ(programs->runs(part), part != refused);
            EXPECT_EQ(programs->refusedBecause(part).empty(), part != refused) << programs->refusedBecause(part);
        }
        const std::string refusedLink = refused == Part::notes   ? "bpf-link-note_udp_send6"
                                        : refused == Part::scope ? "bpf-link-mark_named_udp"
                                                                 : "bpf-link-restore_dns_peer6";
        const std::string firstLink = refused == Part::notes   ? "bpf-link-note_tcp_connect"
                                      : refused == Part::scope ? "bpf-link-mark_named_connect4"
                                                               : "bpf-link-redirect_dns_connect4";
        for (const auto& stored : programs->stored()) {
            EXPECT_NE(stored.name, refusedLink);
            EXPECT_NE(stored.name, firstLink) << "a refused part is half attached";
        }
        Connections connections(*cgroup);
        ASSERT_TRUE(connections.ok());
        ASSERT_TRUE(programs->serve(connections.netns()));
        ApplicationScope scope{true, markBase, 0xffff0000, 0x1, {{python, classes}}, {}};
        EXPECT_EQ(programs->marks().narrow(scope), refused != Part::scope);
        DNSRedirect redirect{connections.netns(), 0x6b7f0000, ntohs(dnsAddress.sin_port), 0, 0, 0, false, {}};
        EXPECT_EQ(programs->dns().redirectDNS(redirect), refused != Part::dns);

        const auto run = connections.connectOnce(R"(
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    u.connect(('169.254.53.53', 53))
    redirected = u.getsockname()[0] == '127.0.0.1'
except OSError:
    redirected = False
if redirected:
    u.send(b'query')
print(mark, int(redirected))
)");
        Outcome outcome;
        outcome.noted = programs->notes().take(run.key).has_value();
        std::istringstream printed(run.output);
        int redirected = 0;
        printed >> outcome.mark >> redirected;
        outcome.redirected = redirected == 1;
        if (outcome.redirected) {
            char query[16] = {};
            EXPECT_EQ(::recv(dns.get(), query, sizeof query, 0), 5) << "the redirected datagram did not come";
        }
        EXPECT_EQ(outcome.noted, refused != Part::notes);
        EXPECT_EQ(outcome.mark, refused != Part::scope ? markBase | classes : 0u) << run.output;
        EXPECT_EQ(outcome.redirected, refused != Part::dns) << run.output;

        // The next start attaches what the kernel takes, and the refused part stays off.
        programs->detach();
        EXPECT_FALSE(programs->attached());
        EXPECT_TRUE(programs->reattach());
        EXPECT_FALSE(programs->runs(refused));
    }
}

// A socket bound to a device gets the scope's device mark where it connects, whether the scope
// names applications or not; a scope that differs from what the maps hold only in that mark is
// told to the kernel, not taken for the one they hold.
TEST(ConnectPrograms, AScopeThatDiffersOnlyInItsDeviceMarkIsTold) {
    std::string reason;
    auto cgroup = kv::testing::TestCgroup::create(reason);
    if (!cgroup) GTEST_SKIP() << reason;
    auto ns = kv::testing::TestNamespace::create(reason);
    if (!ns) GTEST_SKIP() << reason;
    ns->setCgroup(cgroup->wrap({}));
    auto owners = ConnectPrograms::attach(cgroup->path(), reason);
    if (!owners) GTEST_SKIP() << reason;
    kv::testing::NamespaceThread inside(*ns);
    ASSERT_TRUE(inside.ok());
    std::string why;
    const auto netns = inside.call([&] { return currentNetnsCookie(why); });
    ASSERT_NE(netns, 0u) << why;
    ASSERT_TRUE(owners->serve(netns));

    // A socket bound to v0 connects (where it gets is no matter: the mark is set first).
    const auto boundSocketsMark = [&] {
        const auto run = ns->exec({"python3", "-c",
                                   "import socket\n"
                                   "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'v0')\n"
                                   "s.setblocking(False)\n"
                                   "try:\n    s.connect(('10.77.0.2', 9))\nexcept OSError:\n    pass\n"
                                   "print(s.getsockopt(socket.SOL_SOCKET, 36))\n"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::uint32_t mark = 0;
        std::istringstream(run.output) >> mark;
        return mark;
    };
    const std::uint32_t markBase = 0x6b800000;
    for (const std::uint32_t deviceMark : {markBase, 0u, markBase}) {
        SCOPED_TRACE(deviceMark);
        ASSERT_TRUE(owners->marks().narrow(ApplicationScope{false, markBase, 0xffff0000, 0, {}, {}, deviceMark}));
        EXPECT_EQ(boundSocketsMark(), deviceMark);
    }
}

}  // namespace
}  // namespace kv::bpf
