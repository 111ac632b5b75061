// Capture rules: a profile from the input, its settings, compiled and rendered. Every rule
// is counted once as accepted, skipped or invalid; the rules listed one by one are as many
// as the list says; and the address-port pairs and the per-port-set rules capture the same.

#include "platform/base/Clock.hpp"
#include "platform/base/SystemClock.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const kv::Clock& systemClock = kv::systemClock();

using kv::netext::AddressValue;
using kv::netext::CaptureClass;
using kv::netext::CaptureElement;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// One element must cover both the address and the port; all bounds are inclusive. For ports 80 to
// 443, ports 80 and 443 match and 444 does not.
bool inElements(const std::vector<CaptureElement>& elements, AddressValue address, std::uint16_t port) {
    for (const auto& e : elements)
        if (e.addressFirst <= address && address <= e.addressLast && e.portFirst <= port && port <= e.portLast) return true;
    return false;
}

// A class covers the product of its lists: each of its address ranges combined with each of its
// port ranges. Two addresses with ports 53 and 443 stand for four pairs, which the element form
// has to spell out.
bool inClasses(const std::vector<CaptureClass>& classes, AddressValue address, std::uint16_t port) {
    for (const auto& c : classes) {
        // Reset for each class, so an address found in one class is never combined with a port
        // found in another.
        bool a = false, p = false;
        for (auto [first, last] : c.addresses) a = a || (first <= address && address <= last);
        for (auto [first, last] : c.ports) p = p || (first <= port && port <= last);
        if (a && p) return true;
    }
    return false;
}

// Probes at the edges of every element and class, and a few from the input.
void sameCapture(const std::vector<CaptureElement>& elements, const std::vector<CaptureClass>& classes,
                 FuzzedDataProvider& input) {
    std::vector<AddressValue> addresses;
    std::vector<std::uint16_t> ports;
    for (const auto& e : elements) {
        addresses.insert(addresses.end(), {e.addressFirst, e.addressFirst - 1, e.addressLast, e.addressLast + 1});
        // The casts let ports wrap: one below 0 becomes 65535 and one above 65535 becomes 0. That
        // does no harm, because a probe need not lie outside the range; both forms only have to
        // give the same answer for it.
        ports.insert(ports.end(), {e.portFirst, static_cast<std::uint16_t>(e.portFirst - 1), e.portLast,
                                   static_cast<std::uint16_t>(e.portLast + 1)});
    }
    // These are at most 32 bits wide, also when the lists hold IPv6 addresses. They come last, and
    // they are the only probes when the element list is empty.
    for (int i = 0; i < 4; ++i) {
        addresses.push_back(input.ConsumeIntegral<std::uint32_t>());
        ports.push_back(input.ConsumeIntegral<std::uint16_t>());
    }
    // Bounds the work to 64 × 64 = 4096 pairs, each scanning both lists. Each element adds four
    // values, so 15 elements leave room for the four from the input (60 + 4), while 16 or more
    // fill the limit with edges alone.
    if (addresses.size() > 64) addresses.resize(64);
    if (ports.size() > 64) ports.resize(64);
    for (auto address : addresses)
        for (auto port : ports)
            if (inElements(elements, address, port) != inClasses(classes, address, port))
                fail("pairs and per-port-set rules capture differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool logging = [] {
        kv::log::Logger::named("extension").setLevel(kv::log::Level::debug);
        return true;
    }();
    (void)logging;
    FuzzedDataProvider input(data, size);
    std::unique_ptr<kv::ProxyProfileProvider> engine;
    try {
        // The profile takes at most 4096 bytes and can end sooner, which leaves input for the
        // probes further down. Only ProxyProfileError counts as a refused profile; another
        // exception escapes and is reported as a crash.
        engine = std::make_unique<kv::ProxyProfileProvider>(input.ConsumeRandomLengthString(4096), systemClock);
    } catch (const kv::ProxyProfileError&) {
        return 0;
    }
    auto settings = engine->makeProxySettings();
    const auto& rules = settings.includedNetworkRules;

    auto compiled = kv::netext::compileCaptureRules(settings);
    // The expected total is the global lists plus the same three lists of each application group.
    std::size_t ruleCount = rules.size() + settings.hostPatternRules.size() + settings.refusedUDPRules.size();
    for (const auto& group : settings.applicationRules)
        ruleCount += group.includedNetworkRules.size() + group.hostPatternRules.size() + group.refusedUDPRules.size();
    if (compiled.acceptedRules + compiled.hostnameRules + compiled.invalidRuleCount + compiled.refusedRules !=
        ruleCount)
        fail("rules counted other than once");
    // The walk is bounded so that a very long list cannot stall a run; above 100000 rules this
    // check is skipped.
    if (rules.size() <= 100000) {
        std::size_t walked = 0;
        for (auto it = rules.begin(); it != rules.end(); ++it) ++walked;
        if (walked != rules.size()) fail("the list yields another number of rules than its size");
    }

    // The same rules compiled into per-port-set rules only.
    auto classes = kv::netext::compileCaptureRules(settings, kv::netext::CaptureLimits{0});
    if (classes.elementCount() != 0 && classes.classCount() == 0) fail("a zero limit still lists pairs");
    const std::pair<const std::vector<CaptureElement>*, const std::vector<CaptureClass>*> families[] = {
        {&compiled.tcp4, &classes.tcp4Classes},
        {&compiled.tcp6, &classes.tcp6Classes},
        {&compiled.udp4, &classes.udp4Classes},
        {&compiled.udp6, &classes.udp6Classes},
    };
    // Same family order as the table above, since one index reads both.
    const std::vector<CaptureClass>* compiledClasses[] = {&compiled.tcp4Classes, &compiled.tcp6Classes,
                                                          &compiled.udp4Classes, &compiled.udp6Classes};
    // Only a family that the first compilation left entirely as pairs can be compared. Where it
    // also made classes, its pairs are just part of the capture and would differ from the
    // class-only form without any error.
    for (std::size_t i = 0; i < 4; ++i)
        if (compiledClasses[i]->empty()) sameCapture(*families[i].first, *families[i].second, input);

    // The rendered text is thrown away: rendering only has to get through both the default and the
    // class-only result.
    kv::netext::CaptureRulesetConfig config;
    config.tcpPort4 = config.tcpPort6 = 4000;
    config.udpPort4 = config.udpPort6 = 4001;
    (void)kv::netext::renderNftablesRuleset(compiled, config);
    (void)kv::netext::renderNftablesRuleset(classes, config);
    return 0;
}
