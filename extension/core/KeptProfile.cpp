/*
 * Stores one profile in a private file and ties that file's life to the tunnel's. Reading opens
 * the file first and then judges the open descriptor; writing fills a temporary file and renames
 * it into place. The tunnel's side remembers the last loaded bytes and a running flag, and holds
 * one mutex across both the state change and the file operation, so a late apply can't bring back
 * a file that a stop has removed.
 */
#include "extension/core/KeptProfile.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv::ext {

namespace {

constexpr auto fnKeptProfile = "KeptProfile";

/// Also on standard error: at start no application receives the log yet.
void complain(const std::string& text) {
    std::fprintf(stderr, "kestrelvane-ext: %s\n", text.c_str());
    KV_EXT_LOG(error, fnKeptProfile, text);
}

}  // namespace

std::optional<std::string> KeptProfile::read() const {
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open, and O_NONBLOCK keeps a
    // FIFO there from blocking the open before its type is checked.
    kv::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno != ENOENT)
            complain("the kept profile " + file_.string() + " cannot be opened: " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    // Checked on the descriptor, not the path, so the file judged is the file read. The mask 077
    // covers group and others: 0600 passes, 0640 doesn't.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0) {
        complain("the kept profile " + file_.string() + " is not a private file of this user; ignored");
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxSize) {
        complain("the kept profile " + file_.string() + " is larger than " + std::to_string(kMaxSize) +
                 " bytes; ignored");
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    // The file may grow meanwhile: never more than its size at fstat.
    while (done < bytes.size()) {
        const auto n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            complain("the kept profile " + file_.string() + " cannot be read: " + std::strerror(errno));
            return std::nullopt;
        }
        // The file got shorter since fstat; what was read so far is returned.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

bool KeptProfile::write(std::span<const std::uint8_t> profile) const {
    // In the same folder as the target, because rename can't cross filesystems.
    std::string temporary = file_.string() + ".XXXXXX";
    kv::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (!fd) {
        complain("the profile cannot be kept in " + file_.parent_path().string() + ": " + std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < profile.size()) {
        const auto n = ::write(fd.get(), profile.data() + done, profile.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it and the loop can't
            // spin.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fchmod(fd.get(), 0600) != 0) error = errno;
    // Before the rename, so that after a crash the final name doesn't point at data that never
    // reached the disk.
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    fd.reset();
    if (error == 0 && ::rename(temporary.c_str(), file_.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        complain("the profile cannot be kept in " + file_.string() + ": " + std::strerror(error));
        return false;
    }
    return true;
}

void KeptProfile::remove() const {
    // A file that is already gone counts as removed, so repeated stops stay quiet.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
        complain("the kept profile " + file_.string() + " cannot be removed: " + std::strerror(errno));
}

void KeptTunnel::loaded(std::optional<std::string> profile) {
    std::lock_guard lock(mutex_);
    loaded_ = std::move(profile);
}

void KeptTunnel::started() {
    std::lock_guard lock(mutex_);
    running_ = true;
    // A failed write is only logged; the tunnel counts as running either way.
    if (loaded_) file_.write(std::span(reinterpret_cast<const std::uint8_t*>(loaded_->data()), loaded_->size()));
}

void KeptTunnel::applied(std::span<const std::uint8_t> profile) {
    std::lock_guard lock(mutex_);
    if (running_) file_.write(profile);
}

void KeptTunnel::stopped() {
    std::lock_guard lock(mutex_);
    // The loaded profile is left in place, so a start without a new load writes it again.
    running_ = false;
    file_.remove();
}

}  // namespace kv::ext
