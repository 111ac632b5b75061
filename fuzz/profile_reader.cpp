// Profile reader and writer: whatever reads must write or be refused with a reason, and what
// is written must read back into the same data (rule ids aside): text is kept exactly.

#include "public/ProxyProfile/ProxyProfile.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using kv::ProxyProfile;

// The profile as the written file reads back: ids cleared.
ProxyProfile comparable(ProxyProfile profile) {
    for (auto& proxy : profile.proxyList.proxy) proxy.disabled.reset();
    for (auto& rule : profile.ruleList.rule) rule.id.clear();
    return profile;
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ProxyProfile profile;
    try {
        profile = ProxyProfile::fromXML(bytes);
    } catch (const kv::ProxyProfileError&) {
        return 0;
    }
    std::string written;
    try {
        written = profile.toXML();
    } catch (const kv::ProxyProfileError& e) {
        // A value that a reader would take for layout (white space alone, over lines) is
        // refused with this error instead of being changed.
        if (std::string_view(e.what()).find("reads back as empty text") != std::string_view::npos) return 0;
        fail("a profile that read does not write", e.what());
    }
    ProxyProfile again;
    try {
        again = ProxyProfile::fromXML(written);
    } catch (const kv::ProxyProfileError& e) {
        fail("a written profile does not read", std::string(e.what()) + "\n" + written);
    }
    const auto expected = comparable(profile);
    if (comparable(again) != expected) fail("the written profile reads back different", written);
    if (again.toXML() != expected.toXML()) fail("writing again gives other bytes", written);
    return 0;
}
