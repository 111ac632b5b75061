#include "platform/netext/NftablesRules.hpp"

#include <stdexcept>

#include <netinet/in.h>
#include <nftables/libnftables.h>

#include "platform/netext/PolicyRouting.hpp"

namespace kv::netext {

kv::Error captureError(CaptureErrorCode code, std::string description) {
    return kv::Error{kCaptureErrorDomain, static_cast<int>(code), std::move(description)};
}

namespace {

std::string firstLine(std::string text) {
    auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (text.size() > 300) text.resize(300);
    return text;
}

DivertRouting routingOf(const NftablesCaptureOptions& options) {
    return {options.divertMark, options.routeTable, options.routePriority};
}

}  // namespace

NftablesRules::NftablesRules(NftablesCaptureOptions options) : options_(std::move(options)) {
    if (!isValidTableName(options_.tableName)) throw std::invalid_argument("invalid nftables table name");
    context_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context_) throw std::runtime_error("libnftables context could not be created");
    nft_ctx_buffer_output(context_);
    nft_ctx_buffer_error(context_);
}

NftablesRules::~NftablesRules() {
    if (context_) nft_ctx_free(context_);
}

std::optional<std::string> NftablesRules::run(const std::string& script) {
    int result = nft_run_cmd_from_buffer(context_, script.c_str());
    if (result == 0) return std::nullopt;
    std::string error = nft_ctx_get_error_buffer(context_);
    return error.empty() ? std::string("nftables command failed") : error;
}

bool NftablesRules::tableExists() {
    if (run("list tables inet\n")) return false;
    std::string tables = nft_ctx_get_output_buffer(context_);
    const std::string wanted = "table inet " + options_.tableName;
    for (std::size_t position = 0; (position = tables.find(wanted, position)) != std::string::npos;
         position += wanted.size()) {
        auto end = position + wanted.size();
        if (end == tables.size() || tables[end] == '\n' || tables[end] == ' ') return true;
    }
    return false;
}

std::optional<kv::Error> NftablesRules::removeStale() {
    if (tableExists()) {
        if (auto error = run(renderTableDeletion(options_.tableName)))
            return captureError(CaptureErrorCode::tableInUse,
                                "The capture table \"" + options_.tableName +
                                    "\" could not be removed (held by another running extension?): " + firstLine(*error));
    }
    const auto routing = routingOf(options_);
    // The routing goes with the table: the next load installs it again.
    routing4_ = routing6_ = false;
    for (int family : {AF_INET, AF_INET6}) {
        if (auto ec = removeDivertRouting(family, routing); ec && family == AF_INET)
            return captureError(CaptureErrorCode::routing, "Stale divert routing could not be removed: " + ec.message());
    }
    return std::nullopt;
}

std::optional<kv::Error> NftablesRules::changeHostElements(const std::vector<HostElement>& added,
                                                           const std::vector<HostElement>& deleted) {
    if (added.empty() && deleted.empty()) return std::nullopt;
    if (!run(renderHostElementChanges(options_.tableName, added, deleted))) return std::nullopt;
    std::optional<kv::Error> failure;
    if (!added.empty()) {
        if (auto error = run(renderHostElementChanges(options_.tableName, added, {})))
            failure =
                captureError(CaptureErrorCode::rules, "nftables refused learned host addresses: " + firstLine(*error));
    }
    for (const auto& element : deleted) (void)run(renderHostElementChanges(options_.tableName, {}, {element}));
    return failure;
}

std::optional<kv::Error> NftablesRules::load(const CaptureRuleSet& rules, const CaptureRulesetConfig& config,
                                             const std::vector<HostElement>& learned) {
    const auto routing = routingOf(options_);
    if (config.udpPort4 && !routing4_) {
        if (auto ec = addDivertRouting(AF_INET, routing))
            return captureError(CaptureErrorCode::routing, "IPv4 divert routing failed: " + ec.message());
        routing4_ = true;
    }
    if (config.udpPort6 && !routing6_) {
        if (auto ec = addDivertRouting(AF_INET6, routing))
            return captureError(CaptureErrorCode::routing, "IPv6 divert routing failed: " + ec.message());
        routing6_ = true;
    }
    CaptureRulesetConfig named = config;
    named.tableName = options_.tableName;
    named.divertMark = options_.divertMark;
    if (auto error = run(renderNftablesRuleset(rules, named, learned)))
        return captureError(CaptureErrorCode::rules, "nftables refused the capture rules: " + firstLine(*error));
    return std::nullopt;
}

std::optional<kv::Error> NftablesRules::remove() {
    std::optional<kv::Error> failure;
    if (tableExists()) {
        if (auto error = run(renderTableDeletion(options_.tableName)))
            failure = captureError(CaptureErrorCode::rules, "The capture table could not be removed: " + firstLine(*error));
    }
    const auto routing = routingOf(options_);
    for (int family : {AF_INET, AF_INET6}) {
        auto ec = removeDivertRouting(family, routing);
        if (ec && family == AF_INET && !failure)
            failure = captureError(CaptureErrorCode::routing, "Divert routing could not be removed: " + ec.message());
    }
    routing4_ = routing6_ = false;
    return failure;
}

std::optional<kv::Error> cleanupCapture(const NftablesCaptureOptions& options) {
    try {
        NftablesRules rules(options);
        return rules.removeStale();
    } catch (const std::exception& e) {
        return captureError(CaptureErrorCode::rules, e.what());
    }
}

}  // namespace kv::netext
