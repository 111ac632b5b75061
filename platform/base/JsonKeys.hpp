#pragma once
// JSON from a peer with every key of an object given once: a key given twice is refused rather
// than read as its last (or first) value.

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv::json {

/// The SAX handler `Base` (one that builds a document) that stops at a key its object already
/// has; duplicateKey() then names it.
template <class Base>
class UniqueKeys : public Base {
public:
    using Base::Base;

    bool start_object(std::size_t length) {
        keys_.emplace_back();
        return Base::start_object(length);
    }
    bool key(std::string& name) {
        if (!keys_.back().insert(name).second) {
            duplicate_ = name;
            return false;
        }
        return Base::key(name);
    }
    bool end_object() {
        keys_.pop_back();
        return Base::end_object();
    }
    const std::optional<std::string>& duplicateKey() const { return duplicate_; }

private:
    std::vector<std::set<std::string, std::less<>>> keys_;
    std::optional<std::string> duplicate_;
};

/// As nlohmann::json::parse(text, nullptr, false): a discarded value when `text` is not one JSON
/// value, and also when an object at any depth gives a key twice (then named in `duplicate`).
inline nlohmann::json parseUniqueKeys(std::string_view text, std::string* duplicate = nullptr) {
    nlohmann::json document;
    UniqueKeys<nlohmann::detail::json_sax_dom_parser<nlohmann::json>> sax(document, false);
    if (!nlohmann::json::sax_parse(text, &sax)) {
        if (duplicate && sax.duplicateKey()) *duplicate = *sax.duplicateKey();
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return document;
}

}  // namespace kv::json
