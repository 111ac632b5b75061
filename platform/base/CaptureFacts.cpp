/*
 * Writes a CaptureFacts as notification lines or as JSON and reads either form back. Both writers
 * take their enum words from the same name functions, and both readers go through the inverse
 * lookups, so the two forms share one spelling. A reader gives nothing unless both enum fields are
 * present and known, while a missing reason only becomes an empty string.
 */
#include "platform/base/CaptureFacts.hpp"

#include <nlohmann/json.hpp>

namespace kv {

namespace {

constexpr std::string_view kIdentification = "X_KESTRELVANE_IDENTIFICATION";
constexpr std::string_view kIdentificationReason = "X_KESTRELVANE_IDENTIFICATION_REASON";
constexpr std::string_view kScope = "X_KESTRELVANE_SCOPE";
constexpr std::string_view kScopeReason = "X_KESTRELVANE_SCOPE_REASON";
constexpr std::size_t kLongestReason = 512;

// identificationNamed must accept exactly the words given here, or facts written by one side stop
// reading on the other.
std::string_view identificationName(CaptureFacts::Identification identification) {
    return identification == CaptureFacts::Identification::connectNotes ? "connect-notes" : "proc";
}
std::string_view scopeName(CaptureFacts::Scope scope) { return scope == CaptureFacts::Scope::named ? "named" : "all"; }

std::optional<CaptureFacts::Identification> identificationNamed(std::string_view name) {
    if (name == "connect-notes") return CaptureFacts::Identification::connectNotes;
    if (name == "proc") return CaptureFacts::Identification::proc;
    return std::nullopt;
}
std::optional<CaptureFacts::Scope> scopeNamed(std::string_view name) {
    if (name == "named") return CaptureFacts::Scope::named;
    if (name == "all") return CaptureFacts::Scope::all;
    return std::nullopt;
}

/// A reason on one line, bounded.
std::string oneLine(std::string_view text) {
    // Cutting before the loop bounds the work as well as the result: a 600-byte reason keeps its
    // first 512 bytes.
    std::string line(text.substr(0, kLongestReason));
    // A newline left in a reason would end its assignment early, and notifiedValue would take the
    // remainder for a line of its own. The cast matters where char is signed: bytes from 0x80 up
    // would be negative, and UTF-8 letters would turn into spaces.
    for (auto& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

}  // namespace

// The first matching line wins. The result is a view into `message`, so it is valid only as long
// as that text is.
std::optional<std::string_view> notifiedValue(std::string_view message, std::string_view key) {
    while (!message.empty()) {
        const auto end = message.find('\n');
        // Without a further newline `end` is npos and substr takes the rest, so the last line
        // needs no newline.
        const auto line = message.substr(0, end);
        // The '=' must follow the key directly, because one key can begin another:
        // X_KESTRELVANE_SCOPE also starts the X_KESTRELVANE_SCOPE_REASON line. An empty value
        // ("key=") is found and returned as empty, not as absent.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return line.substr(key.size() + 1);
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string notifyLines(const CaptureFacts& facts) {
    std::string lines;
    auto add = [&](std::string_view key, std::string_view value) {
        lines.append(key).append("=").append(value).append("\n");
    };
    add(kIdentification, identificationName(facts.identification));
    // A reason held beside connectNotes is not sent, so it is lost in a round trip.
    if (facts.identification == CaptureFacts::Identification::proc)
        add(kIdentificationReason, oneLine(facts.identificationReason));
    add(kScope, scopeName(facts.scope));
    if (facts.scope == CaptureFacts::Scope::all) add(kScopeReason, oneLine(facts.scopeReason));
    return lines;
}

std::optional<CaptureFacts> notifiedCaptureFacts(std::string_view message) {
    const auto identification = notifiedValue(message, kIdentification);
    const auto scope = notifiedValue(message, kScope);
    if (!identification || !scope) return std::nullopt;
    CaptureFacts facts;
    const auto readIdentification = identificationNamed(*identification);
    const auto readScope = scopeNamed(*scope);
    if (!readIdentification || !readScope) return std::nullopt;
    facts.identification = *readIdentification;
    facts.scope = *readScope;
    facts.identificationReason = oneLine(notifiedValue(message, kIdentificationReason).value_or(""));
    facts.scopeReason = oneLine(notifiedValue(message, kScopeReason).value_or(""));
    return facts;
}

nlohmann::json toJson(const CaptureFacts& facts) {
    nlohmann::json value = {{"identification", identificationName(facts.identification)},
                            {"scope", scopeName(facts.scope)}};
    if (facts.identification == CaptureFacts::Identification::proc)
        value["identificationReason"] = facts.identificationReason;
    if (facts.scope == CaptureFacts::Scope::all) value["scopeReason"] = facts.scopeReason;
    return value;
}

std::optional<CaptureFacts> captureFactsFrom(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = value.find(key);
        // A value of another type counts as missing, since get<std::string>() would throw on it.
        if (found == value.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto identification = text("identification");
    const auto scope = text("scope");
    if (!identification || !scope) return std::nullopt;
    const auto readIdentification = identificationNamed(*identification);
    const auto readScope = scopeNamed(*scope);
    if (!readIdentification || !readScope) return std::nullopt;
    CaptureFacts facts;
    facts.identification = *readIdentification;
    facts.scope = *readScope;
    // toJson writes reasons as they are, so the bounding and the control character cleanup happen
    // on this side.
    facts.identificationReason = oneLine(text("identificationReason").value_or(""));
    facts.scopeReason = oneLine(text("scopeReason").value_or(""));
    return facts;
}

}  // namespace kv
