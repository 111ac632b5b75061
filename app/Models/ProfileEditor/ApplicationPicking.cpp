/*
 * Turns a file picked by the user into the executable name that rules match, and merges such names
 * into a rule's text. A desktop entry is read with a size limit, its Exec value is unescaped, cut
 * to the first word and freed of field codes, and the program is then looked up; another file goes
 * straight to the lookup. Both ways end in resolvedName, which follows links and requires an
 * executable regular file. A failure at any step travels up as an empty optional, and
 * applicationNameForFile logs the warning.
 */
#include "app/Models/ProfileEditor/ApplicationPicking.hpp"

#include "app/Models/AppLog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace kv::app {

namespace fs = std::filesystem;

namespace {

// The limit is inclusive: a file of exactly 1048576 bytes is still accepted.
constexpr std::uintmax_t kMaxDesktopEntrySize = 1 << 20;

std::string_view trimSpaces(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    // Blank text has to leave here, because substr throws when it starts at npos.
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Escapes of a string value: \s \n \t \r \\ (others are kept as written).
std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept; the same test keeps the
        // ++i below within the text.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (value[++i]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            // The backslash must survive, since firstExecWord undoes a second layer of quoting: \"
            // passes through here unchanged and becomes a quote there.
            default:
                out.push_back('\\');
                out.push_back(value[i]);
                break;
        }
    }
    return out;
}

// First word of an Exec command line: words are separated by spaces; a quoted word
// ends at its closing quote, and inside it \" \` \$ \\ stand for the character.
std::optional<std::string> firstExecWord(std::string_view line) {
    std::size_t i = line.find_first_not_of(' ');
    if (i == std::string_view::npos) return std::nullopt;
    std::string word;
    if (line[i] == '"') {
        for (++i; i < line.size(); ++i) {
            char c = line[i];
            // Text after the closing quote is ignored. An empty pair of quotes returns an empty
            // word, which desktopEntryProgram rejects.
            if (c == '"') return word;
            if (c == '\\' && i + 1 < line.size() &&
                std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos)
                c = line[++i];
            word.push_back(c);
        }
        return std::nullopt;  // no closing quote
    }
    // Outside quotes a backslash or a later quote is an ordinary character.
    for (; i < line.size() && line[i] != ' '; ++i) word.push_back(line[i]);
    return word;
}

// "%%" is a literal '%'; any other field code is not part of a program name.
std::string withoutFieldCodes(std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%' || i + 1 == word.size()) {
            out.push_back(word[i]);
            continue;
        }
        // Other codes vanish with their letter: "app%U" becomes "app", while "app%%" becomes
        // "app%".
        if (word[++i] == '%') out.push_back('%');
    }
    return out;
}

// Both tests are needed, because directories usually carry the execute permission too. The
// error_code overload turns a failed lookup into false instead of an exception.
bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> resolvedName(const fs::path& path) {
    std::error_code error;
    // The kernel's exe link names the real file, so a link /usr/bin/app to /opt/app/app-bin has to
    // yield "app-bin". A missing target or a link loop sets the error.
    auto target = fs::canonical(path, error);
    if (error || !isExecutableFile(target)) return std::nullopt;
    return target.filename().string();
}

}  // namespace

std::optional<std::string> desktopEntryValue(std::string_view contents, std::string_view key) {
    bool inEntry = false;
    while (!contents.empty()) {
        // On the last line end is npos: substr then takes all the rest, and contents becomes
        // empty, which ends the loop.
        auto end = contents.find('\n');
        auto line = contents.substr(0, end);
        contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
        // Has to precede the trimming, as trimSpaces removes only spaces and tabs and would stop
        // at the carriage return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimSpaces(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // The next group header of any name ends the search, so a key in an action's group
            // cannot be mistaken for the entry's own.
            if (inEntry) break;  // the entry's group has ended
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // The whole name is compared, so neither "TryExec" nor "Exec[de]" answers for "Exec". The
        // first match wins.
        if (trimSpaces(line.substr(0, equals)) == key) return unescapeValue(trimSpaces(line.substr(equals + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> desktopEntryProgram(std::string_view contents) {
    auto exec = desktopEntryValue(contents, "Exec");
    if (!exec) return std::nullopt;
    // The order matters: string escapes are undone on the whole value, then the quoting, and field
    // codes last, on the one word left.
    auto word = firstExecWord(*exec);
    if (!word) return std::nullopt;
    auto program = withoutFieldCodes(*word);
    // Reached with a word such as "%U", which is nothing but a field code.
    if (program.empty()) return std::nullopt;
    return program;
}

std::optional<std::string> readDesktopEntry(const fs::path& file) {
    std::error_code error;
    // Asking for the size first avoids loading a huge file into memory.
    const auto size = fs::file_size(file, error);
    if (error || size > kMaxDesktopEntrySize) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Checked again on what was read, since the file can grow in between and some special files
    // report a size smaller than their contents.
    if (contents.size() > kMaxDesktopEntrySize) return std::nullopt;
    return contents;
}

std::optional<std::string> executableName(std::string_view program, std::string_view pathVariable) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        fs::path path(program);
        // A relative path would depend on the working directory of this process, so it is refused.
        if (!path.is_absolute()) return std::nullopt;
        return resolvedName(path);
    }
    while (true) {
        auto colon = pathVariable.find(':');
        fs::path folder(pathVariable.substr(0, colon));
        // Skips empty and relative elements, so the current directory is not searched implicitly.
        // An empty pathVariable makes one pass and returns none.
        if (folder.is_absolute()) {
            auto candidate = folder / fs::path(program);
            // The first folder with a usable file wins; if resolving fails, the search goes on
            // with the next one.
            if (isExecutableFile(candidate))
                if (auto name = resolvedName(candidate)) return name;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        pathVariable.remove_prefix(colon + 1);
    }
}

std::optional<std::string> applicationNameForFile(const fs::path& file, std::string_view pathVariable) {
    // The extension alone decides, with case: a ".desktop" file is read as an entry even if it is
    // marked executable.
    if (file.extension() == ".desktop") {
        auto contents = readDesktopEntry(file);
        if (!contents) {
            KV_WARNING(appLog(), "desktop entry unreadable or too large: " + file.string());
            return std::nullopt;
        }
        auto program = desktopEntryProgram(*contents);
        auto name = program ? executableName(*program, pathVariable) : std::nullopt;
        if (!name) KV_WARNING(appLog(), "desktop entry names no executable program: " + file.string());
        return name;
    }
    auto name = file.is_absolute() ? resolvedName(file) : std::nullopt;
    if (!name) KV_WARNING(appLog(), "picked file is neither a desktop entry nor an executable: " + file.string());
    return name;
}

std::vector<fs::path> xdgApplicationFolders(std::optional<std::string_view> dataHome,
                                            std::optional<std::string_view> dataDirs,
                                            std::optional<std::string_view> home) {
    std::vector<fs::path> folders;
    // An empty or relative value is not absolute, so it falls through to the home folder; if that
    // is unusable too, the list has no per-user folder.
    if (dataHome && fs::path(*dataHome).is_absolute())
        folders.push_back(fs::path(*dataHome) / "applications");
    else if (home && fs::path(*home).is_absolute())
        folders.push_back(fs::path(*home) / ".local/share/applications");
    // An empty variable counts as unset. Relative elements are skipped below, and the order of the
    // rest is kept.
    std::string_view dirs = dataDirs && !dataDirs->empty() ? *dataDirs : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        fs::path folder(dirs.substr(0, colon));
        if (folder.is_absolute()) folders.push_back(folder / "applications");
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return folders;
}

ApplicationPickerPlaces ApplicationPickerPlaces::fromEnvironment() {
    auto variable = [](const char* name) -> std::optional<std::string_view> {
        // The view points into the environment and is not a copy. That suffices because
        // xdgApplicationFolders builds its own paths before this function returns.
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string_view(value);
    };
    const char* path = std::getenv("PATH");
    return {xdgApplicationFolders(variable("XDG_DATA_HOME"), variable("XDG_DATA_DIRS"), variable("HOME")),
            path ? std::string(path) : std::string("/usr/local/bin:/usr/bin:/bin")};
}

std::vector<std::string> browserHelpers(std::string_view application) {
    // Names compare with case, so "chrome" gets no helper.
    if (application == "Microsoft Edge") return {"Microsoft Edge Helper"};
    if (application == "Chrome") return {"Chrome Helper"};
    if (application == "Google Chrome") return {"Google Chrome Helper"};
    if (application == "Chromium") return {"Chromium Helper"};
    return {};
}

std::optional<std::string> mergePickedApplications(const std::optional<std::string>& current,
                                                   const std::vector<std::string>& picked) {
    std::vector<std::string> names;
    std::string_view text = current ? std::string_view(*current) : std::string_view{};
    while (!text.empty()) {
        auto semicolon = text.find(';');
        auto item = trimSpaces(text.substr(0, semicolon));
        if (!item.empty()) names.emplace_back(item);
        text = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
    }
    for (const auto& name : picked) {
        // Present items are already in the list, so they keep their places, and a picked name that
        // repeats one is dropped further down.
        names.push_back(name);
        auto helpers = browserHelpers(name);
        if (helpers.empty()) continue;
        KV_INFO(appLog(), fmt::format("为浏览器 {} 自动添加辅助进程: {}", name, helpers));
        names.insert(names.end(), helpers.begin(), helpers.end());
    }
    std::set<std::string> seen;
    std::string joined;
    for (const auto& name : names) {
        // With "curl; Chrome" present and Chrome picked, names holds curl, Chrome, Chrome, Chrome
        // Helper; the second Chrome fails to insert, and the result is "curl; Chrome; Chrome
        // Helper".
        if (!seen.insert(name).second) continue;
        if (!joined.empty()) joined += "; ";
        joined += name;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace kv::app
