// kestrelvane-ext: the extension process. One event loop on the main thread until a
// deliberate exit (status 0: start me again; 1: no restart expected) or SIGTERM/SIGINT.

#include "extension/runtime/CaptureTunnel.hpp"
#include "extension/runtime/ExtensionRuntime.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/SocketMark.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    // A supervisor's stop: remove capture rules a stopped or crashed extension left behind.
    if (argc > 1 && std::string_view(argv[1]) == "--cleanup") {
        if (auto error = kv::netext::cleanupCapture()) {
            std::fprintf(stderr, "kestrelvane-ext: %s\n", error->text().c_str());
            return 1;
        }
        return 0;
    }
    kv::ext::ExtensionRuntime::Options options;
    options.settings = kv::ext::ExtensionSettings::fromEnvironment();
    options.dns = kv::ext::RemoteDNSSettings::fromEnvironment();
    // The extension's own connections carry the mark the capture rules let pass.
    options.prepareSocket = [](int fd) { return kv::netext::markSocket(fd); };
    kv::ext::ExtensionRuntime runtime(std::move(options));
    kv::ext::CaptureTunnel tunnel(runtime);
    return runtime.run(tunnel);
}
