#include "public/ProxyProfile/ProxyProfile.hpp"
#include "public/ProxyProfile/ProfileBytes.hpp"

#include "public/ProxyProfile/ProfileText.hpp"
#include "platform/base/UUID.hpp"

#include <expat.h>
#include <pugixml.hpp>
#include <unicode/utf8.h>

#include <memory>

namespace kv {

namespace {

using namespace std::string_view_literals;
namespace text = kv::profiletext;
using Rule = ProxyProfile::RuleList::Rule;
using Proxy = ProxyProfile::ProxyList::Proxy;
using Resolve = ProxyProfile::Options::Resolve;

// ---- reading

[[noreturn]] void fail(const std::string& path, std::string_view fault) {
    throw ProxyProfileError(path, std::string(fault));
}

// Expat decides well-formedness: pugixml takes some documents that are not (duplicate
// attributes, a bare "&", undeclared entities, "&#0;", control characters). Declarations
// that would change what pugixml reads (entities, attribute defaults) are refused too.
class WellFormednessCheck {
public:
    static void run(std::string_view bytes) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
        if (!parser) throw std::bad_alloc();
        WellFormednessCheck check{parser.get()};
        XML_SetUserData(parser.get(), &check);
        XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                                  const XML_Char*, const XML_Char*, const XML_Char*) {
            refuse(data, "declares entities, which profiles do not use");
        });
        XML_SetAttlistDeclHandler(parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                                   const XML_Char* defaultValue, int) {
            if (defaultValue) refuse(data, "declares attribute defaults, which profiles do not use");
        });
        XML_SetSkippedEntityHandler(parser.get(), [](void* data, const XML_Char*, int) {
            refuse(data, "refers to an entity that is not declared");
        });
        constexpr std::size_t chunk = 1 << 20;
        do {
            auto piece = bytes.substr(0, chunk);
            bytes.remove_prefix(piece.size());
            if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), bytes.empty()) != XML_STATUS_OK)
                break;
        } while (!bytes.empty());
        if (!check.refusal_.empty()) throw ProxyProfileError("not a well-formed XML document: " + check.refusal_);
        if (auto code = XML_GetErrorCode(parser.get()); code != XML_ERROR_NONE)
            throw ProxyProfileError("not a well-formed XML document: " + std::string(XML_ErrorString(code)) + " at line " +
                                    std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                                    std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1));
    }

private:
    explicit WellFormednessCheck(XML_Parser parser) : parser_(parser) {}
    static void refuse(void* data, const char* why) {
        auto* check = static_cast<WellFormednessCheck*>(data);
        if (check->refusal_.empty()) check->refusal_ = why;
        XML_StopParser(check->parser_, XML_FALSE);
    }

    XML_Parser parser_;
    std::string refusal_;
};

// Direct text and CDATA children, as written.
std::string elementText(pugi::xml_node node) {
    std::string out;
    for (auto child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    return out;
}

// The text of an element with the white space and line breaks at its ends removed; text
// made only of them (the layout of a file written over lines) is no text. A value whose
// blanks at its ends matter is written as an attribute, which is read as it stands.
std::string elementValue(pugi::xml_node node) { return std::string(text::trimWhitespace(elementText(node))); }

pugi::xml_node childElement(pugi::xml_node parent, const char* name) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && std::string_view(child.name()) == name) return child;
    return {};
}

// A text field: the first child element of that name, trimmed, else the attribute as it
// stands.
std::optional<std::string> valueField(pugi::xml_node element, const char* name) {
    if (auto child = childElement(element, name)) return elementValue(child);
    if (auto attribute = element.attribute(name)) return std::string(attribute.value());
    return std::nullopt;
}

std::string requiredText(pugi::xml_node element, const char* name, const std::string& path) {
    auto value = valueField(element, name);
    if (!value) fail(path + "." + name, "missing");
    return *value;
}

// Booleans and numbers are read from their text without the white space around it, in
// either form: the value read is the same.
std::optional<std::string> scalarField(pugi::xml_node element, const char* name) {
    auto value = valueField(element, name);
    if (value) *value = std::string(text::trimWhitespace(*value));
    return value;
}

std::string requiredScalar(pugi::xml_node element, const char* name, const std::string& path) {
    auto value = scalarField(element, name);
    if (!value) fail(path + "." + name, "missing");
    return *value;
}

bool parseBool(std::string_view value, const std::string& path) {
    auto lower = text::lowercased(text::trimWhitespace(value));
    if (lower == "true" || lower == "yes" || lower == "y" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "n" || lower == "0") return false;
    fail(path, "not a boolean");
}

bool requiredBool(pugi::xml_node element, const char* name, const std::string& path) {
    return parseBool(requiredScalar(element, name, path), path + "." + name);
}

pugi::xml_node requiredRecord(pugi::xml_node parent, const char* name, const std::string& path) {
    auto child = childElement(parent, name);
    if (!child) fail(path + "." + name, "missing");
    return child;
}

std::optional<Resolve::Flag> readFlag(pugi::xml_node resolve, const char* name, const std::string& path) {
    auto element = childElement(resolve, name);
    if (!element) return std::nullopt;
    auto attribute = element.attribute("enabled");
    if (!attribute) fail(path + "." + name + "@enabled", "missing");
    return Resolve::Flag{parseBool(attribute.value(), path + "." + name + "@enabled")};
}

Resolve readResolve(pugi::xml_node element, const std::string& path) {
    Resolve resolve;
    resolve.autoModeDetection = readFlag(element, "AutoModeDetection", path);
    resolve.viaProxy = readFlag(element, "ViaProxy", path);
    resolve.blockNonATypes = readFlag(element, "BlockNonATypes", path);
    if (auto list = childElement(element, "ExclusionList")) {
        Resolve::ExclusionList exclusion;
        if (auto attribute = list.attribute("OnlyFromListMode"))
            exclusion.onlyFromListMode = parseBool(attribute.value(), path + ".ExclusionList@OnlyFromListMode");
        exclusion.value = elementValue(list);
        resolve.exclusionList = std::move(exclusion);
    }
    if (auto value = scalarField(element, "DnsUdpMode")) {
        auto number = text::readInt64(*value);
        if (!number) fail(path + ".DnsUdpMode", "not a decimal 64-bit number");
        resolve.dnsUdpMode = *number;
    }
    return resolve;
}

Proxy readProxy(pugi::xml_node element, const std::string& path) {
    Proxy proxy;
    proxy.id = requiredText(element, "id", path);
    proxy.type = requiredText(element, "type", path);
    proxy.options = requiredText(element, "Options", path);
    auto port = text::readInt64(requiredScalar(element, "Port", path));
    if (!port || *port < 0 || *port > 65535) fail(path + ".Port", "not a decimal number from 0 to 65535");
    proxy.port = static_cast<std::uint16_t>(*port);
    proxy.address = requiredText(element, "Address", path);
    if (auto auth = childElement(element, "Authentication")) {
        std::string authPath = path + ".Authentication";
        proxy.authentication = Proxy::Authentication{requiredBool(auth, "enabled", authPath),
                                                     requiredText(auth, "Username", authPath),
                                                     requiredText(auth, "Password", authPath)};
    }
    return proxy;
}

Rule readRule(pugi::xml_node element, const std::string& path) {
    Rule rule;
    rule.id = UUID::random().uuidString();
    rule.enabled = requiredBool(element, "enabled", path);
    rule.name = requiredText(element, "Name", path);
    rule.applications = valueField(element, "Applicaitons");
    if (!rule.applications) rule.applications = valueField(element, "Applications");
    rule.targets = valueField(element, "Targets");
    rule.ports = valueField(element, "Ports");
    auto action = requiredRecord(element, "Action", path);
    rule.action.type = requiredText(action, "type", path + ".Action");
    rule.action.value = elementValue(action);
    return rule;
}

// ---- writing

// XML 1.0 carries valid UTF-8 of every character but NUL, the C0 controls other than tab,
// line feed and carriage return, U+FFFE and U+FFFF (surrogates are not valid UTF-8).
bool xmlCanCarry(std::string_view value) {
    const auto length = static_cast<std::int32_t>(value.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(value.data(), i, length, c);
        if (c < 0 || c == 0xFFFE || c == 0xFFFF || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    }
    return true;
}

// The writers fill a text or a byte buffer alike.
template <class Out>
void append(Out& out, std::string_view value) {
    out.insert(out.end(), value.begin(), value.end());
}

// Text as written: the five predefined entities, and CR as a character reference, since a
// reader turns a raw CR into a line feed. In an attribute a reader turns a raw tab or line
// feed into a blank too, so they are references there as well.
template <class Out>
void escapeInto(Out& out, std::string_view value, bool inAttribute = false) {
    for (char c : value) {
        if (inAttribute && c == '\t') {
            append(out, "&#9;");
            continue;
        }
        if (inAttribute && c == '\n') {
            append(out, "&#10;");
            continue;
        }
        switch (c) {
            case '&': append(out, "&amp;"); break;
            case '<': append(out, "&lt;"); break;
            case '>': append(out, "&gt;"); break;
            case '\'': append(out, "&apos;"); break;
            case '"': append(out, "&quot;"); break;
            case '\r': append(out, "&#13;"); break;
            default: out.push_back(static_cast<typename Out::value_type>(c));
        }
    }
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// Writes elements straight into the output, with no document in between; an element
// without content closes as "<Name />".
template <class Out>
class XMLWriter {
public:
    explicit XMLWriter(Out& out) : out_(out) {}

    void open(std::string_view name) {
        endStartTag();
        append(out_, "<");
        append(out_, name);
        open_.push_back(name);
        startTagOpen_ = true;
    }
    void attribute(std::string_view name, std::string_view value) {
        append(out_, " ");
        append(out_, name);
        append(out_, "=\"");
        escapeInto(out_, value, true);
        append(out_, "\"");
    }
    // A text field whose blanks at its ends an element would lose goes into an attribute of
    // its record's element (written before any child); field() then writes no element for it.
    void attributeIfBlanked(std::string_view name, std::string_view value, const std::string& path) {
        if (!hasOuterBlanks(value)) return;
        checkCarried(value, path + "." + std::string(name));
        attribute(name, value);
    }
    void field(std::string_view name, std::string_view value, const std::string& path) {
        if (!hasOuterBlanks(value)) element(name, value, path);
    }
    // The text of an element; one with white space at its ends, which a reader would trim,
    // fails the write (the fields that hold such text have no attribute form).
    void text(std::string_view value, const std::string& path) {
        if (value.empty()) return;
        checkCarried(value, path);
        if (hasOuterBlanks(value))
            fail(path, "padded with white space at its start or end, which the text of an element does not keep");
        endStartTag();
        escapeInto(out_, value);
    }
    void close() {
        if (startTagOpen_) {
            append(out_, " />");
            startTagOpen_ = false;
        } else {
            append(out_, "</");
            append(out_, open_.back());
            append(out_, ">");
        }
        open_.pop_back();
    }
    void element(std::string_view name, std::string_view value, const std::string& path) {
        open(name);
        text(value, path + "." + std::string(name));
        close();
    }
    void flag(std::string_view name, const std::optional<Resolve::Flag>& flag) {
        if (!flag) return;
        open(name);
        attribute("enabled", boolText(flag->enabled));
        close();
    }

private:
    static bool hasOuterBlanks(std::string_view value) {
        return !value.empty() && text::trimWhitespace(value).size() != value.size();
    }
    static void checkCarried(std::string_view value, const std::string& path) {
        if (!xmlCanCarry(value))
            fail(path, "not text that XML can carry (control characters or bytes that are not UTF-8)");
    }
    void endStartTag() {
        if (!startTagOpen_) return;
        append(out_, ">");
        startTagOpen_ = false;
    }

    Out& out_;
    std::vector<std::string_view> open_;
    bool startTagOpen_ = false;
};

}  // namespace

ProxyProfile ProxyProfile::fromXML(std::string_view bytes) {
    WellFormednessCheck::run(bytes);
    pugi::xml_document document;
    auto parsed = document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_fragment,
                                       pugi::encoding_auto);
    if (!parsed)
        throw ProxyProfileError("not a well-formed XML document: " + std::string(parsed.description()) +
                                " at offset " + std::to_string(parsed.offset));
    pugi::xml_node root;
    for (auto child : document.children()) {
        if (child.type() == pugi::node_cdata ||
            (child.type() == pugi::node_pcdata && !text::trimWhitespace(child.value()).empty()))
            throw ProxyProfileError("not a well-formed XML document: text outside the root element");
        if (child.type() != pugi::node_element) continue;
        if (root) throw ProxyProfileError("not a well-formed XML document: more than one root element");
        root = child;
    }
    if (!root) throw ProxyProfileError("not a well-formed XML document: no root element");

    const std::string path = "ProxyProfile";
    ProxyProfile profile;
    auto proxyList = requiredRecord(root, "ProxyList", path);
    std::size_t index = 0;
    for (auto child : proxyList.children("Proxy"))
        profile.proxyList.proxy.push_back(readProxy(child, path + ".ProxyList.Proxy[" + std::to_string(index++) + "]"));
    auto ruleList = requiredRecord(root, "RuleList", path);
    index = 0;
    for (auto child : ruleList.children("Rule"))
        profile.ruleList.rule.push_back(readRule(child, path + ".RuleList.Rule[" + std::to_string(index++) + "]"));
    if (auto options = childElement(root, "Options")) {
        Options value;
        if (auto resolve = childElement(options, "Resolve")) value.resolve = readResolve(resolve, path + ".Options.Resolve");
        profile.options = std::move(value);
    }
    return profile;
}

namespace {

template <class Out>
Out writeXML(const ProxyProfile& profile) {
    Out out;
    XMLWriter<Out> xml(out);
    const std::string path = "ProxyProfile";
    xml.open("ProxyProfile");
    if (profile.options) {
        xml.open("Options");
        if (const auto& resolve = profile.options->resolve) {
            const std::string resolvePath = path + ".Options.Resolve";
            xml.open("Resolve");
            xml.flag("AutoModeDetection", resolve->autoModeDetection);
            xml.flag("ViaProxy", resolve->viaProxy);
            xml.flag("BlockNonATypes", resolve->blockNonATypes);
            if (const auto& list = resolve->exclusionList) {
                xml.open("ExclusionList");
                if (list->onlyFromListMode) xml.attribute("OnlyFromListMode", boolText(*list->onlyFromListMode));
                xml.text(list->value, resolvePath + ".ExclusionList");
                xml.close();
            }
            if (resolve->dnsUdpMode) xml.element("DnsUdpMode", std::to_string(*resolve->dnsUdpMode), resolvePath);
            xml.close();
        }
        xml.close();
    }
    xml.open("ProxyList");
    const auto& proxies = profile.proxyList.proxy;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        const auto& proxy = proxies[i];
        const std::string proxyPath = path + ".ProxyList.Proxy[" + std::to_string(i) + "]";
        xml.open("Proxy");
        xml.attributeIfBlanked("id", proxy.id, proxyPath);
        xml.attributeIfBlanked("type", proxy.type, proxyPath);
        xml.attributeIfBlanked("Options", proxy.options, proxyPath);
        xml.attributeIfBlanked("Address", proxy.address, proxyPath);
        xml.field("id", proxy.id, proxyPath);
        xml.field("type", proxy.type, proxyPath);
        xml.field("Options", proxy.options, proxyPath);
        xml.element("Port", std::to_string(proxy.port), proxyPath);
        xml.field("Address", proxy.address, proxyPath);
        if (const auto& auth = proxy.authentication) {
            const std::string authPath = proxyPath + ".Authentication";
            xml.open("Authentication");
            xml.attributeIfBlanked("Username", auth->username, authPath);
            xml.attributeIfBlanked("Password", auth->password, authPath);
            xml.element("enabled", boolText(auth->enabled), authPath);
            xml.field("Username", auth->username, authPath);
            xml.field("Password", auth->password, authPath);
            xml.close();
        }
        xml.close();
    }
    xml.close();
    xml.open("RuleList");
    const auto& rules = profile.ruleList.rule;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        const std::string rulePath = path + ".RuleList.Rule[" + std::to_string(i) + "]";
        xml.open("Rule");
        xml.attributeIfBlanked("Name", rule.name, rulePath);
        if (rule.applications) xml.attributeIfBlanked("Applicaitons", *rule.applications, rulePath);
        if (rule.ports) xml.attributeIfBlanked("Ports", *rule.ports, rulePath);
        if (rule.targets) xml.attributeIfBlanked("Targets", *rule.targets, rulePath);
        xml.element("enabled", boolText(rule.enabled), rulePath);
        xml.field("Name", rule.name, rulePath);
        if (rule.applications) xml.field("Applicaitons", *rule.applications, rulePath);
        xml.open("Action");
        xml.attributeIfBlanked("type", rule.action.type, rulePath + ".Action");
        xml.field("type", rule.action.type, rulePath + ".Action");
        xml.text(rule.action.value, rulePath + ".Action");
        xml.close();
        if (rule.ports) xml.field("Ports", *rule.ports, rulePath);
        if (rule.targets) xml.field("Targets", *rule.targets, rulePath);
        xml.close();
    }
    xml.close();
    xml.close();
    return out;
}

}  // namespace

std::string ProxyProfile::toXML() const { return writeXML<std::string>(*this); }

std::vector<std::uint8_t> profileXMLBytes(const ProxyProfile& profile) {
    return writeXML<std::vector<std::uint8_t>>(profile);
}

// ---- DNS settings

ProxyProfile::DNSSettings ProxyProfile::Options::Resolve::dnsSettings() const {
    DNSSettings settings;
    settings.enabled = viaProxy && viaProxy->enabled;
    settings.mode = settings.enabled ? DNSSettings::Mode::remote : DNSSettings::Mode::local;
    if (exclusionList) {
        settings.exclusionList = exclusionList->value;
        settings.onlyFromListMode = exclusionList->onlyFromListMode.value_or(false);
    }
    settings.autoModeDetection = autoModeDetection && autoModeDetection->enabled;
    settings.blockNonATypes = blockNonATypes && blockNonATypes->enabled;
    settings.dnsUdpMode = dnsUdpMode.value_or(0);
    return settings;
}

ProxyProfile::DNSSettings ProxyProfile::dnsSettings() const {
    if (options && options->resolve) return options->resolve->dnsSettings();
    DNSSettings defaults;
    defaults.exclusionList = std::string(DNSSettings::defaultExclusionList);
    return defaults;
}

void ProxyProfile::setDnsSettings(const std::optional<DNSSettings>& settings) {
    if (!settings) {
        options.reset();
        return;
    }
    Options::Resolve resolve;
    resolve.autoModeDetection = Options::Resolve::Flag{settings->autoModeDetection};
    resolve.viaProxy = Options::Resolve::Flag{settings->usesRemoteDNS()};
    resolve.blockNonATypes = Options::Resolve::Flag{settings->blockNonATypes};
    resolve.exclusionList = Options::Resolve::ExclusionList{settings->onlyFromListMode, settings->exclusionList.value_or("")};
    resolve.dnsUdpMode = settings->dnsUdpMode;
    options = Options{std::move(resolve)};
}

std::vector<std::string> ProxyProfile::DNSSettings::exclusionPatterns() const {
    std::vector<std::string> patterns;
    if (!exclusionList) return patterns;
    for (auto piece : text::splitTrimmed(*exclusionList, ';'))
        if (!piece.empty()) patterns.emplace_back(piece);
    return patterns;
}

std::string_view toString(ProxyProfile::DNSSettings::Mode mode) {
    return mode == ProxyProfile::DNSSettings::Mode::remote ? "remote"sv : "local"sv;
}

std::optional<ProxyProfile::DNSSettings::Mode> dnsSettingsModeFromString(std::string_view value) {
    if (value == "local") return ProxyProfile::DNSSettings::Mode::local;
    if (value == "remote") return ProxyProfile::DNSSettings::Mode::remote;
    return std::nullopt;
}

}  // namespace kv
