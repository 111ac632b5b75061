#pragma once
// Temporary files and folders that are removed with the object.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv::testing {

/// A new folder "<temp>/<prefix>-XXXXXX" (mode 0755).
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "kv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// A file with `size` bytes of a repeating pattern.
class PatternFile {
public:
    explicit PatternFile(std::size_t size);
    ~PatternFile();
    PatternFile(const PatternFile&) = delete;
    PatternFile& operator=(const PatternFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string contents() const;

private:
    std::filesystem::path path_;
};

}  // namespace kv::testing
