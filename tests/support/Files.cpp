/*
 * Creates temporary folders and patterned files and deletes them in the destructors, which swallow
 * removal errors because a destructor must not throw.
 */
#include "tests/support/Files.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the X's in place, so afterwards pattern holds the real name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

PatternFile::PatternFile(std::size_t size) {
    static std::atomic<int> counter{0};
    // The pid separates processes, the counter separates objects within one.
    path_ = std::filesystem::temp_directory_path() /
            ("kv-pattern-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::ofstream out(path_, std::ios::binary);
    // The i / 251 term shifts the 26-letter cycle, so byte 251 is 'q' rather than 'p'.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + (i * 7 + i / 251) % 26));
}

PatternFile::~PatternFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string PatternFile::contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kv::testing
