#pragma once
// The application scope of the connect-time programs: the sockets of the applications the rules
// name get a mark of their rules' classes (connect and sock_create), which the capture table's
// rules of those classes capture.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::bpf {

namespace detail {
struct LoadedPrograms;
}

/// Which applications the rules name, each with the classes (bits) of the rules that name it:
/// their sockets get the mark `markBase | classes` (TCP where it connects, UDP where it is
/// created and where it connects), which the table's rules of those classes capture. Other
/// sockets, and sockets with a mark that is not ours, are left as they are. A socket bound to a
/// device gets `deviceMark` where it connects, whether `enabled` or not (0: it is left as it is).
struct ApplicationScope {
    bool enabled = false;  // false: no socket gets a class mark
    std::uint32_t markBase = 0;
    std::uint32_t markMask = 0;    // (mark & markMask) == markBase: a mark of ours
    std::uint32_t everyClass = 0;  // the classes of a process whose name cannot be compared
    struct Name {
        std::string name;  // lower-cased executable name
        std::uint32_t classes = 0;
        bool operator==(const Name&) const = default;
    };
    /// A pattern with one "*": what a name starts and ends with.
    struct Pattern {
        std::string prefix, suffix;
        std::uint32_t classes = 0;
        bool operator==(const Pattern&) const = default;
    };
    std::vector<Name> names;
    std::vector<Pattern> patterns;
    std::uint32_t deviceMark = 0;  // of ours (markBase alone) or 0
    bool operator==(const ApplicationScope&) const = default;
};

/// What the kernel's maps hold: names and patterns, and the bytes of a name (a process whose
/// name is as long or longer is not compared: it gets `everyClass`) and of a pattern's part.
inline constexpr std::size_t kScopeNames = 4096;
inline constexpr std::size_t kScopePatterns = 32;
inline constexpr std::size_t kScopeNameSize = 128;
inline constexpr std::size_t kScopePartSize = 64;

/// Why `scope` cannot be told to the kernel as it stands (an empty name, a part too long, too
/// many names or patterns). Nothing: it can.
std::optional<std::string> scopeTooWide(const ApplicationScope& scope);

/// The application scope of the loaded connect-time programs (see `ConnectPrograms`, which owns it).
class ApplicationMarks {
public:
    ApplicationMarks(const ApplicationMarks&) = delete;
    ApplicationMarks& operator=(const ApplicationMarks&) = delete;

    /// Why the kernel refused the scope's programs at the last attach; nothing: they run.
    std::optional<std::string> refused() const;

    /// Tells the kernel which applications the rules name; a scope that `scopeTooWide` refuses,
    /// or one not `enabled`, marks nothing. False where the scope's programs do not run or the
    /// kernel refused the maps' update (no socket is marked then).
    bool narrow(const ApplicationScope& scope);

private:
    friend class ConnectPrograms;
    explicit ApplicationMarks(detail::LoadedPrograms& programs) : programs_(programs) {}
    detail::LoadedPrograms& programs_;
};

}  // namespace kv::bpf
