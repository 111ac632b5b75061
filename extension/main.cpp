// kestrelvane-ext: the extension process. One event loop on the main thread until a
// deliberate exit (status 0: start me again; 1: no restart expected) or SIGTERM/SIGINT.

#include "extension/runtime/CaptureTunnel.hpp"
#include "extension/runtime/ExtensionRuntime.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/base/RunDirectory.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/SocketMark.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "Usage: kestrelvane-ext [--help | --version | --cleanup]\n"
    "Runs the Kestrelvane extension daemon (as root): captures the applications' flows and\n"
    "serves the application's link on a socket in the run folder (KESTRELVANE_RUN_DIR).\n"
    "  --cleanup   remove capture rules a stopped or crashed extension left behind, and the\n"
    "              kept profile (KV_EXT_CLEANUP_KEEPS_PROFILE=1 keeps it)\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

}  // namespace

int main(int argc, char** argv) {
    // A write into a socket or pipe whose peer has gone fails with EPIPE, which the relays handle;
    // the signal that comes with it (splice and descriptor writes cannot refuse it) must not end
    // the process and every connection it carries. Set before any thread starts.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 2) {
        std::fprintf(stderr, "kestrelvane-ext: too many arguments\n%s", kUsage);
        return 2;
    }
    const std::string_view argument = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (argument == "--help" || argument == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argument == "--version") {
        std::printf("kestrelvane-ext %s\n", KV_VERSION);
        return 0;
    }
    if (!argument.empty() && argument != "--cleanup") {
        std::fprintf(stderr, "kestrelvane-ext: unknown argument '%s'\n%s", argv[1], kUsage);
        return 2;
    }
    // A supervisor's stop: remove capture rules a stopped or crashed extension left behind,
    // and with them the kept profile, so that no later start captures without the application.
    // A table still held (kept for the next run by a service manager) keeps both.
    if (argument == "--cleanup") {
        const auto error = kv::netext::cleanupCapture();
        const bool held = error && error->code == static_cast<int>(kv::netext::CaptureErrorCode::tableInUse);
        if (error) std::fprintf(stderr, "kestrelvane-ext: %s\n", error->text().c_str());
        const char* keep = std::getenv("KV_EXT_CLEANUP_KEEPS_PROFILE");
        if (!held && !(keep && std::string_view(keep) == "1")) {
            const auto kept = std::filesystem::path(kv::runDirectory()) / kv::kKeptProfileFileName;
            if (::unlink(kept.c_str()) != 0 && errno != ENOENT)
                std::fprintf(stderr, "kestrelvane-ext: the kept profile %s cannot be removed: %s\n", kept.c_str(),
                             std::strerror(errno));
        }
        return !error || held ? 0 : 1;
    }
    // What a service manager kept of the previous run's capture: taken before anything opens.
    auto handed = kv::ext::CaptureTunnel::handoverFromEnvironment();
    const bool takesOver = handed.handover && handed.handover->takesOver();
    // Two allocator arenas instead of one per thread: what a burst of connections freed on the
    // relay threads can then go back to the system (the runtime trims at quiet moments).
    ::mallopt(M_ARENA_MAX, 2);
    // Every relayed connection holds descriptors: take all the system grants.
    kv::async::raiseDescriptorLimit();
    // A killed extension's table went with it, but its divert routing stays: remove what is
    // left before anything else (a table another running extension holds stops this, and
    // that extension's routing is kept).
    // A table handed over still captures, with its routing: the tunnel takes it over instead.
    if (!takesOver) {
        if (auto error = kv::netext::cleanupCapture())
            std::fprintf(stderr, "kestrelvane-ext: capture rules left behind stay: %s\n", error->text().c_str());
    }
    kv::ext::ExtensionRuntime::Options options;
    options.settings = kv::ext::ExtensionSettings::fromEnvironment();
    options.dns = kv::ext::RemoteDNSSettings::fromEnvironment();
    // The extension's own connections carry the mark the capture rules let pass.
    options.prepareSocket = [](int fd) { return kv::netext::markSocket(fd); };
    const kv::Clock& clock = kv::systemClock();
    kv::ext::ExtensionRuntime runtime(std::move(options), clock);
    kv::ext::CaptureTunnel tunnel(runtime, kv::netext::CaptureBackend::nftables, std::move(handed));
    return runtime.run(tunnel);
}
