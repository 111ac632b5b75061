/*
 * Looks the run folder up anew at each call; an empty variable counts as unset.
 */
#include "platform/base/RunDirectory.hpp"

#include <cstdlib>

namespace kv {

std::string_view runDirectory() {
    const char* dir = std::getenv("KESTRELVANE_RUN_DIR");
    return (dir && *dir) ? std::string_view(dir) : std::string_view("/run/kestrelvane");
}

}  // namespace kv
