/*
 * Reads regular files of bounded size and replaces files by way of a temporary one, with POSIX
 * calls. Fd owns the open descriptor, so the throws made through fail do not leak it.
 * copyFileAtomically joins both halves: the whole source is in memory before the target is
 * touched.
 */
#include "app/Models/Profiles/ProfileFiles.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kv::app {

namespace {

// Not copyable, since two owners would close the same number twice, perhaps after another open had
// reused it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The error number is a parameter because building the message may itself change errno.
[[noreturn]] void fail(const std::filesystem::path& path, std::string_view what, int error) {
    throw FileError(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

bool isSafeFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

kv::ByteBuffer readRegularFile(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO without a writer must not wait.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) fail(path, "cannot open", errno);
    struct stat st {};
    // Asked of the open descriptor, not the path, so the checks concern the very file that is read
    // below.
    if (::fstat(fd.get(), &st) != 0) fail(path, "cannot read", errno);
    if (!S_ISREG(st.st_mode)) throw FileError("not a regular file: " + path.string());
    // Checked before reading, which also bounds the reserve below.
    if (static_cast<std::uintmax_t>(st.st_size) > limit)
        throw FileError("file too large: " + path.string() + " (" + std::to_string(st.st_size) + " bytes)");
    kv::ByteBuffer bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path, "cannot read", errno);
        }
        if (n == 0) break;
        // Counted again because the file may grow after fstat; a total equal to the limit still
        // passes.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) throw FileError("file too large: " + path.string());
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For "a/p.ppx" this gives "a/.p.ppx.XXXXXX", whose X's mkostemp fills in. Rename needs both
    // names on one file system, hence the same folder.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) fail(path, "cannot write", errno);
    const std::filesystem::path temporary = pattern;
    // The error is passed by value, so the unlink cannot overwrite it before it is reported.
    auto abandon = [&](std::string_view what, int error) {
        ::unlink(temporary.c_str());
        fail(path, what, error);
    };
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) abandon("cannot write", errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("cannot write", errno);
        }
        // write may take fewer bytes than asked; the next turn goes on from here.
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that a crash does not leave the final name on content that had
    // not reached the disk.
    if (::fsync(fd.get()) != 0) abandon("cannot write", errno);
    // Closed by hand to see its error; release leaves -1 behind, so the destructor does not close
    // again.
    if (::close(fd.release()) != 0) abandon("cannot write", errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) abandon("cannot replace", errno);
}

void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t limit,
                        unsigned mode) {
    std::error_code ec;
    // For a target that does not exist yet this gives false with ec set, and the copy goes on.
    if (std::filesystem::equivalent(from, to, ec)) return;
    const auto bytes = readRegularFile(from, limit);
    writeFileAtomically(to, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}

}  // namespace kv::app
