/*
 * Judges the ';'-separated target and port texts of a rule and tells whether the targets name
 * hosts. Both validators hand a per-entry check to one shared loop, which cuts the text into
 * trimmed entries and stops at the first fault. A check returns nothing for a good entry and the
 * message for a bad one. Target entries are routed by the characters they contain, so the order of
 * those tests matters. Finding host names is a separate classification that does not require the
 * list to have passed.
 */
#include "app/Models/ProfileEditor/RuleInputValidation.hpp"

#include "public/ProxyProfile/ProfileText.hpp"
#include "public/ProxyProfile/RuleTarget.hpp"

#include <QChar>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <vector>

namespace kv::app::ruleinput {

namespace text = kv::profiletext;

namespace {

// '.', '-', '*' and '/' are left out on purpose: addresses, ranges, wildcards and networks are
// written with them. Entries with ':' have already left checkTarget() before this set is applied.
constexpr std::string_view kSpecialCharacters = "~!@#$%^&()_+={}[]|\\:;\"'<>,?";
constexpr std::string_view kPortCharacters = "0123456789-";

// Works in whole code points, so a character outside the basic plane is one element and not a
// surrogate pair that the category tests would misjudge.
std::u32string codePoints(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toStdU32String();
}

// Combining marks count as letters, so an accented letter written as base plus accent is still
// made of letters only.
bool isLetter(char32_t c) { return QChar::isLetter(c) || QChar::isMark(c); }
bool isNumber(char32_t c) { return QChar::isNumber(c); }

bool hasLetter(std::string_view entry) {
    auto points = codePoints(entry);
    return std::any_of(points.begin(), points.end(), isLetter);
}

// Spaces (any Unicode space separator) and tabs; line breaks stay.
bool isBlank(char32_t c) { return c == U'\t' || QChar::category(c) == QChar::Separator_Space; }

// Trims code points rather than bytes because a blank such as the ideographic space takes three
// bytes in UTF-8. An entry of blanks alone comes out empty.
std::string trimBlanks(std::string_view entry) {
    const auto points = codePoints(entry);
    std::size_t begin = 0, end = points.size();
    while (begin < end && isBlank(points[begin])) ++begin;
    while (end > begin && isBlank(points[end - 1])) --end;
    return QString::fromStdU32String(points.substr(begin, end - begin)).toStdString();
}

// Entries of a ';'-list: empty pieces dropped, blanks trimmed, pieces empty after trimming skipped.
std::vector<std::string> entries(std::string_view list) {
    std::vector<std::string> result;
    for (auto piece : text::split(list, ';')) {
        auto entry = trimBlanks(piece);
        if (!entry.empty()) result.push_back(std::move(entry));
    }
    return result;
}

bool containsAny(std::string_view entry, std::string_view set) {
    return entry.find_first_of(set) != std::string_view::npos;
}

bool inOctetRange(std::int64_t n) { return n >= 0 && n <= 255; }

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
}

// Fewer than four parts are fine, since '*' may stand for the rest: "192.168.*" passes,
// "192.168.1*" fails for its partial segment and "300.*" for its range. Parts that do not read as
// numbers are let through, which admits host wildcards such as "*.example.com".
std::optional<std::string> checkWildcard(const std::string& entry) {
    auto parts = text::split(entry, '.');
    if (parts.size() >= 5) return joined({"Invalid IP format with wildcard: ", entry});
    for (auto part : parts) {
        if (part == "*") continue;
        if (text::contains(part, '*'))
            return joined({"Invalid wildcard format in IP: ", entry,
                           ". Wildcards must be complete segments like '192.168.*' not '192.168.1*'"});
        if (auto n = text::readInt64(part); n && !inOctetRange(*n))
            return joined({"Invalid IP segment: ", part, " in ", entry});
    }
    return std::nullopt;
}

// Four dotted numbers 0..255; `subject` names the address in the messages.
std::optional<std::string> checkDottedAddress(std::string_view address, std::string_view subject, bool inRange) {
    // `inRange` changes only the wording of the part-count message; the checks are the same for a
    // lone address and a range side.
    auto parts = text::split(address, '.');
    if (parts.size() != 4)
        return inRange ? joined({"Invalid IP in range: ", subject, ". IP address must have 4 parts separated by dots."})
                       : joined({"Invalid IP address format: ", subject,
                                 ". IP address must have 4 parts separated by dots."});
    for (auto part : parts) {
        // Two messages for two faults: "256" is a number out of range, "x" is no number at all.
        auto n = text::readInt64(part);
        if (n && !inOctetRange(*n))
            return joined({"Invalid IP segment: ", part, " in ", subject, ". Each part must be between 0 and 255."});
        if (!n) return joined({"Invalid IP segment: ", part, " in ", subject, ". Each part must be a number."});
    }
    return std::nullopt;
}

std::optional<std::string> checkRange(const std::string& entry) {
    std::vector<std::string> sides;
    for (auto piece : text::split(entry, '-')) sides.push_back(trimBlanks(piece));
    if (sides.size() != 2)
        return joined({"Invalid IP range format: ", entry, ". Use format like '192.168.1.1-192.168.1.100'"});
    for (const auto& side : sides)
        if (auto fault = checkDottedAddress(side, side, true)) return fault;
    return std::nullopt;
}

// address/prefix, the network form the rule engine matches.
std::optional<std::string> checkNetwork(const std::string& entry) {
    auto pieces = text::split(entry, '/');
    const std::string format =
        joined({"Invalid CIDR format: ", entry, ". Use format like '192.168.1.0/24' with a complete IP address."});
    if (pieces.size() != 2) return format;
    auto parts = text::split(pieces[0], '.');
    if (parts.size() != 4) return format;
    for (auto part : parts) {
        auto n = text::readInt64(part);
        if (!n || !inOctetRange(*n)) return format;
    }
    auto prefix = text::readInt64(pieces[1]);
    if (!prefix || *prefix < 0 || *prefix > 32)
        return joined({"Invalid CIDR prefix: ", pieces[1], " in ", entry, ". Prefix length must be between 0 and 32."});
    return std::nullopt;
}

std::optional<std::string> checkTarget(const std::string& entry) {
    // Written with ':': IPv6, judged as the rule engine reads it.
    if (text::contains(entry, ':')) {
        // For an entry the reader refuses, its note is the fault text. Notes on accepted entries
        // are dropped here and collected later by targetNotes().
        if (auto target = target::read(entry); target.kind == target::Kind::invalid) return target.note;
        return std::nullopt;
    }
    if (containsAny(entry, kSpecialCharacters))
        return joined({"Invalid characters in host: ", entry,
                       ". Only letters, numbers, dots, hyphens and asterisks are allowed."});
    // Wildcards are settled before '-' and '/', so "10.0.*-5" is refused as a partial segment and
    // is not tried as a range.
    if (text::contains(entry, '*')) return checkWildcard(entry);
    // One letter keeps an entry out of the three address branches. "a.com/24" therefore goes to
    // the host name test and fails there, as '/' is not allowed in a name.
    const bool letters = hasLetter(entry);
    // A '-' together with a letter belongs to a host name, not to a range of addresses.
    if (text::contains(entry, '-') && !letters) return checkRange(entry);
    if (text::contains(entry, '/') && !letters) return checkNetwork(entry);
    if (text::contains(entry, '.') && !letters) return checkDottedAddress(entry, entry, false);
    if (!isValidHostname(entry))
        return joined({"Invalid format: ", entry,
                       ". For IP ranges use dash (-) not other characters. Example: '192.168.1.1-192.168.1.100'"});
    return std::nullopt;
}

std::string portRangeMessage(std::string_view n) {
    return joined({"端口号 ", n, " 超出有效范围：端口必须在1至65535之间。"});
}

// One port or one range side: a number 1..65535.
std::optional<std::string> checkPortNumber(std::string_view side, std::optional<std::int64_t>& value) {
    // `value` is set before the range test, so callers may use it only when no message comes back.
    value = text::readInt64(side);
    if (!value) return joined({"无效的端口号: '", side, "'。端口必须是整数。"});
    if (*value < 1 || *value > 65535) return portRangeMessage(std::to_string(*value));
    return std::nullopt;
}

std::optional<std::string> checkPort(const std::string& entry) {
    // Blanks are not in the set, so "80 - 90" is refused here; only blanks around the whole entry
    // were trimmed before.
    if (entry.find_first_not_of(kPortCharacters) != std::string::npos)
        return joined({"端口 '", entry, "' 包含无效字符。端口只能包含数字和连字符(-)。"});
    auto dash = entry.find('-');
    std::optional<std::int64_t> start, end;
    if (dash == std::string::npos) return checkPortNumber(entry, start);
    // Refuses "1-2-3", "-80" and "80-", which leaves exactly one hyphen with text on both sides
    // for the two cuts below.
    if (entry.find('-', dash + 1) != std::string::npos || dash == 0 || dash + 1 == entry.size())
        return joined({"端口范围格式无效: '", entry, "'。正确格式应为 '起始端口-结束端口'，例如 '8000-9000'。"});
    if (auto fault = checkPortNumber(std::string_view(entry).substr(0, dash), start)) return fault;
    if (auto fault = checkPortNumber(std::string_view(entry).substr(dash + 1), end)) return fault;
    // Both numbers are present here because each side passed its check. Equal ends are refused
    // too: "80-80" has to be written as "80".
    if (*start >= *end) return joined({"端口范围 '", entry, "' 无效：起始端口必须小于结束端口。"});
    return std::nullopt;
}

// `check` takes one trimmed entry and returns an optional message. The first message ends the
// loop, so faults in later entries appear only once the earlier one is gone.
template <class Check>
ValidationResult validateList(const std::optional<std::string>& list, Check check) {
    if (!list || list->empty()) return ValidationResult::valid();
    for (const auto& entry : entries(*list))
        if (auto fault = check(entry)) return ValidationResult::invalid(std::move(*fault));
    return ValidationResult::valid();
}

// The notes of entries that pass, one after the other.
std::string targetNotes(const std::string& list) {
    // Entries are read a second time because the check reports faults only. Call this on a list
    // that passed: for a refused entry the note would be an error text.
    std::string notes;
    for (const auto& entry : entries(list)) {
        if (!text::contains(entry, ':')) continue;
        if (auto target = target::read(entry); target.note) notes += (notes.empty() ? "" : " ") + *target.note;
    }
    return notes;
}

// Sorts an entry into host name or address, with the clear cases first. "a.com" and "*.a.com"
// leave at the dot-and-letter test, "localhost" at the next one, while "*" alone is no domain.
bool isDomainEntry(const std::string& entry) {
    if (text::contains(entry, ':')) return false;  // IPv6
    const bool dot = text::contains(entry, '.');
    const bool letters = hasLetter(entry);
    if (dot && letters) return true;
    if (!containsAny(entry, "*-/") && !hasNonHostnameCharacter(entry)) return true;
    // A single host-name label with hyphens (my-host) is a name like any other.
    if (letters && !dot && !containsAny(entry, "*/") && isValidHostname(entry)) return true;
    // Dotted entries without letters: ranges (a-b) and networks (a/n) are addresses.
    if (!dot || containsAny(entry, "-/")) return false;
    auto parts = text::split(entry, '.');
    for (auto part : parts) {
        if (part == "*") continue;
        auto points = codePoints(part);
        if (!std::all_of(points.begin(), points.end(), isNumber)) return true;
    }
    return parts.size() != 4 && !text::contains(entry, '*');
}

}  // namespace

ValidationResult validateTargets(const std::optional<std::string>& targets) {
    auto result = validateList(targets, checkTarget);
    // Notes are gathered only after the whole list passed, so a result carries either a fault
    // message or notes, not both.
    if (result.isValid && targets) result.note = targetNotes(*targets);
    return result;
}

ValidationResult validatePorts(const std::optional<std::string>& ports) { return validateList(ports, checkPort); }

bool isValidHostname(std::string_view entry) {
    // Built once and reused. The optional group lets a single character pass, while "a-" fails
    // because the last character must be a letter or digit. Only ASCII is accepted, so a name with
    // accented letters is routed here by hasLetter() and then refused.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([A-Za-z0-9]([A-Za-z0-9\-\.]*[A-Za-z0-9])?)")));
    return pattern.match(QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()))).hasMatch();
}

bool containsDomainTargets(std::string_view targets) {
    auto list = entries(targets);
    return std::any_of(list.begin(), list.end(), isDomainEntry);
}

// '.' counts as a non-hostname character here, unlike in isValidHostname(); isDomainEntry() thus
// uses this test for undotted names and judges dotted entries separately.
bool hasNonHostnameCharacter(std::string_view text) {
    auto points = codePoints(text);
    return std::any_of(points.begin(), points.end(),
                       [](char32_t c) { return !isLetter(c) && !isNumber(c) && c != U'-'; });
}

}  // namespace kv::app::ruleinput
