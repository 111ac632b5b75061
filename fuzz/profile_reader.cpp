// Profile reader and writer: whatever reads must write, and what is written must read
// back into the same data (rule ids aside; text taken from attributes loses the blanks
// around it, since element text is trimmed).

#include "public/ProxyProfile/ProfileText.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using kv::ProxyProfile;

void trim(std::string& text) { text = std::string(kv::profiletext::trimWhitespace(text)); }
void trim(std::optional<std::string>& text) {
    if (text) trim(*text);
}

// The profile as the written file reads back: ids cleared, text fields trimmed.
ProxyProfile comparable(ProxyProfile profile) {
    for (auto& proxy : profile.proxyList.proxy) {
        proxy.disabled.reset();
        for (auto* field : {&proxy.id, &proxy.type, &proxy.options, &proxy.address}) trim(*field);
        if (proxy.authentication) {
            trim(proxy.authentication->username);
            trim(proxy.authentication->password);
        }
    }
    for (auto& rule : profile.ruleList.rule) {
        rule.id.clear();
        trim(rule.name);
        trim(rule.applications);
        trim(rule.targets);
        trim(rule.ports);
        trim(rule.action.type);
    }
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
        // An attribute keeps its outer blanks when read; the writer, whose elements read
        // trimmed, refuses such a value with this error instead of changing it.
        if (std::string_view(e.what()).find("begins or ends with white space") != std::string_view::npos) return 0;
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
