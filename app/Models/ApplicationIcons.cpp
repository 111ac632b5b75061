#include "app/Models/ApplicationIcons.hpp"

#include <algorithm>
#include <set>
#include <vector>
#include <system_error>

namespace kv::app {

namespace fs = std::filesystem;

namespace {

// Bounds on the work of one reading of the folders.
constexpr int kMaxEntries = 10000;
constexpr int kMaxDepth = 3;

// An Icon value as the table loads it: an absolute image path, or a theme name (a name
// written with an image suffix loses it).
std::optional<std::string> usableIcon(std::string icon) {
    if (icon.empty()) return std::nullopt;
    if (fs::path(icon).is_absolute()) return icon;
    if (icon.find('/') != std::string::npos) return std::nullopt;
    for (const char* suffix : {".png", ".svg", ".xpm"})
        if (icon.size() > 4 && icon.ends_with(suffix)) icon.resize(icon.size() - 4);
    return icon;
}

}  // namespace

std::string ApplicationIcons::iconFor(const std::string& application) {
    std::lock_guard lock(mutex_);
    if (!indexed_) index();
    auto found = icons_.find(application);
    return found != icons_.end() ? found->second : std::string(kGenericIcon);
}

int ApplicationIcons::indexings() const {
    std::lock_guard lock(mutex_);
    return indexings_;
}

// Entries are taken in the folders' order, and by name within a folder; an entry's id
// (its path below the folder) seen in an earlier folder hides the later ones, and the
// first entry for an executable wins.
void ApplicationIcons::index() {
    indexed_ = true;
    ++indexings_;
    std::set<std::string> seenIds;
    int entries = 0;
    for (const auto& folder : places_.folders) {
        std::vector<fs::path> files;
        std::error_code error;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator() && entries < kMaxEntries; it.increment(error)) {
            if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
            std::error_code typeError;
            if (it->path().extension() != ".desktop" || !it->is_regular_file(typeError)) continue;
            ++entries;
            files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& path : files) {
            if (!seenIds.insert(path.lexically_relative(folder).string()).second) continue;
            auto contents = readDesktopEntry(path);
            if (!contents) continue;
            if (desktopEntryValue(*contents, "Hidden") == "true") continue;
            if (auto type = desktopEntryValue(*contents, "Type"); type && *type != "Application") continue;
            auto icon = desktopEntryValue(*contents, "Icon");
            auto usable = icon ? usableIcon(*icon) : std::nullopt;
            if (!usable) continue;
            auto program = desktopEntryProgram(*contents);
            auto name = program ? executableName(*program, places_.searchPath) : std::nullopt;
            if (name) icons_.emplace(*name, *usable);
        }
    }
}

}  // namespace kv::app
