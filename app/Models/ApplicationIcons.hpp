#pragma once
// The icon of the application a connection comes from, by its name (the executable's
// file name): the desktop entry whose program is that executable, matched as the rule
// editor's application picker matches a picked entry, gives its Icon key (a theme icon
// name or an image path); a name without an entry gets the generic executable icon.
// The application folders are read once, on the first lookup; each name's icon is kept.
// Thread-safe: lookups run off the GUI thread.

#include "app/Models/ProfileEditor/ApplicationPicking.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace kv::app {

class ApplicationIcons {
public:
    static constexpr const char* kGenericIcon = "application-x-executable";

    explicit ApplicationIcons(ApplicationPickerPlaces places) : places_(std::move(places)) {}

    /// A theme icon name or an absolute image path; kGenericIcon without a matching entry.
    std::string iconFor(const std::string& application);

    /// How many times the application folders were read (once at most).
    int indexings() const;

private:
    void index();

    ApplicationPickerPlaces places_;
    mutable std::mutex mutex_;
    bool indexed_ = false;
    int indexings_ = 0;
    std::unordered_map<std::string, std::string> icons_;
};

}  // namespace kv::app
