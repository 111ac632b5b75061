#include <cstdio>
#include <string_view>

#include "extension/Logger.hpp"
#include "platform/netext/NftablesRules.hpp"

int main(int argc, char** argv) {
    // A supervisor's stop: remove capture rules a stopped or crashed extension left behind.
    if (argc > 1 && std::string_view(argv[1]) == "--cleanup") {
        if (auto error = kv::netext::cleanupCapture()) {
            std::fprintf(stderr, "kestrelvane-ext: %s\n", error->text().c_str());
            return 1;
        }
        return 0;
    }
    kv::ext::extensionLog();
    return 0;
}
