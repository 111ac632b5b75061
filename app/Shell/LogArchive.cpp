/*
 * Packs the app's log files into a password-protected zip. The files are first copied to a
 * temporary folder, then zipped into a temporary file beside the target, which takes the target's
 * name only when complete. Two scope guards remove the folder and the unfinished file on every way
 * out, including exceptions. LogArchiver runs this on a worker and shares an atomic flag with it,
 * which is how a time limit reaches the copying loop.
 */
#include "app/Shell/LogArchive.hpp"

#include "app/Models/AppError.hpp"
#include "app/Models/AppLog.hpp"
#include "app/Models/Profiles/ProfileFiles.hpp"
#include "platform/base/UUID.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#ifndef KV_LOG_ARCHIVE_PASSWORD
#error "KV_LOG_ARCHIVE_PASSWORD must be defined by the build"
#endif

namespace kv::app {

namespace {

// Lets unique_ptr release the writer on the early returns of writeZip() as well as at its end.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

/// Removes its folder (and what is in it) when it goes.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // Uses the error_code overload, because an exception must not leave a destructor; a failed
    // removal is ignored.
    ~TemporaryFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// A temporary file beside the target; unlinked unless committed.
class PendingFile {
public:
    // For "/a/logs.zip" the pattern is "/a/.logs.zip.XXXXXX". Being in the target's own directory
    // keeps the later rename within one file system, where it can replace the target in one step.
    explicit PendingFile(const std::filesystem::path& target) : target_(target) {
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throw FileError("cannot write " + target.string() + ": " + std::strerror(errno));
        // mkostemp has written the chosen name over the X's, so the pattern now holds the real
        // path.
        path_ = pattern;
        ::fchmod(fd_, 0600);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // Flushes and closes before renaming, so that the target's name is not given to data still
    // unwritten. committed_ is set last: if any step throws, the destructor still unlinks the
    // temporary file.
    void commit() {
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            throw FileError("cannot write " + target_.string() + ": " + std::strerror(errno));
        }
        // Already closed; -1 keeps the destructor from closing the number again.
        fd_ = -1;
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            throw FileError("cannot replace " + target_.string() + ": " + std::strerror(errno));
        committed_ = true;
    }

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

// Streams one file into the archive and returns false on any failure or cancellation, which makes
// writeZip() give up the whole archive.
bool addEntry(archive* zip, const std::filesystem::path& file, const std::string& name,
              const std::atomic<bool>* cancelled) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Examined through the open descriptor, so the type and size belong to the very file that is
    // read below.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0600);
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(zip, entry.get()) != ARCHIVE_OK) return false;
    std::vector<char> buffer(1 << 16);
    la_int64_t left = st.st_size;
    // Reads up to 64 KiB a round and checks for cancellation before each. A file of 100000 bytes
    // takes 65536 and then 34464 when the reads come back full.
    while (left > 0) {
        if (cancelled && cancelled->load()) return false;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero here means the file ended before the size declared in the header, so the entry
        // cannot be completed.
        if (n <= 0) return false;
        // The entry's size was fixed at the copy; a longer file is cut there.
        const auto chunk = std::min<la_int64_t>(n, left);
        if (archive_write_data(zip, buffer.data(), static_cast<std::size_t>(chunk)) != chunk) return false;
        left -= chunk;
    }
    return archive_write_finish_entry(zip) == ARCHIVE_OK;
}

/// The archive writer: every file of `folder` under its relative name.
bool writeZip(int fd, const std::filesystem::path& folder, const std::vector<std::string>& names,
              const std::string& password, const std::atomic<bool>* cancelled) {
    std::unique_ptr<archive, ArchiveDeleter> zip(archive_write_new());
    if (!zip) return false;
    // The format comes first because the options are addressed to the zip writer, and the
    // passphrase must be set before the first entry is written.
    if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_set_options(zip.get(), "zip:compression=deflate,zip:encryption=aes256") != ARCHIVE_OK ||
        archive_write_set_passphrase(zip.get(), password.c_str()) != ARCHIVE_OK ||
        archive_write_open_fd(zip.get(), fd) != ARCHIVE_OK)
        return false;
    for (const auto& name : names)
        if (!addEntry(zip.get(), folder / name, name, cancelled)) return false;
    // Closing writes the zip's central directory, so its result decides success; the deleter would
    // drop that error. The descriptor stays open for PendingFile to flush and close.
    return archive_write_close(zip.get()) == ARCHIVE_OK;
}

}  // namespace

// "0042" passes; "123" and "12a4" do not. The plain range comparison does not depend on the
// locale.
bool isValidArchivePassword(std::string_view password) {
    return password.size() == 4 &&
           std::all_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string defaultLogArchivePassword() { return KV_LOG_ARCHIVE_PASSWORD; }

// A missing setting falls back silently, an invalid one with a warning that leaves out the value.
std::string logArchivePassword(const UserDefaults& defaults) {
    if (auto stored = defaults.string(kLogArchivePasswordKey)) {
        if (isValidArchivePassword(*stored)) return *stored;
        KV_WARNING(appLog(), "logArchivePassword is not four digits; the default is used");
    }
    return defaultLogArchivePassword();
}

std::string exportKestrelvaneLogs(const std::filesystem::path& logFolder, const std::filesystem::path& target,
                                  const std::string& password, const std::atomic<bool>* cancelled) {
    std::vector<std::string> names;
    // With an error code, exists() returns false instead of throwing, so a log that cannot be
    // examined counts as absent. One log is enough to go on.
    std::error_code ec;
    for (const char* name : {"app.log", "ext.log"})
        if (std::filesystem::exists(logFolder / name, ec)) names.emplace_back(name);
    if (names.empty()) throw AppError::domainError("No log files found");

    std::filesystem::path base = std::filesystem::temp_directory_path() / kv::UUID::random().uuidString();
    // create_directories() returns false when the folder already exists, so a folder made by
    // someone else is refused. The guard is set up only afterwards and so never deletes such a
    // folder.
    if (!std::filesystem::create_directories(base, ec) || ec)
        throw FileError("cannot create " + base.string() + ": " + ec.message());
    TemporaryFolder folder(base);
    // Access is narrowed to the owner before the first log is copied in.
    std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
    for (const auto& name : names) {
        // Copied, not linked: the loggers go on appending to the originals.
        if (!std::filesystem::is_regular_file(logFolder / name, ec) ||
            !std::filesystem::copy_file(logFolder / name, folder.path() / name, ec))
            throw FileError("cannot copy " + (logFolder / name).string() + ": " + ec.message());
    }

    // Until commit() an existing target stays untouched, so a failed or cancelled export leaves
    // the previous archive in place.
    PendingFile pending(target);
    if (!writeZip(pending.fd(), folder.path(), names, password, cancelled))
        throw AppError::domainError("Failed to create zip file");
    pending.commit();
    if (!std::filesystem::exists(target, ec)) throw AppError::domainError("Zip file was not created");
    KV_DEBUG(appLog(), "created password-protected zip file at " + target.string());
    return target.string();
}

LogArchiver::LogArchiver(UserDefaults& defaults, std::filesystem::path logFolder, kv::task::Scheduler& scheduler)
    : defaults_(defaults), logFolder_(std::move(logFolder)), scheduler_(scheduler) {}

kv::task::Async<std::string> LogArchiver::exportKestrelvaneLogs(std::filesystem::path target) {
    // Shared by the worker and the timeout callback, so the flag lives as long as either still
    // holds it.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Everything is captured by value, so the worker reads no member; the password is looked up
    // here, before the job starts. The qualified call is needed because the method's own name
    // hides the free function.
    auto work = [folder = logFolder_, target, password = logArchivePassword(defaults_), cancelled] {
        return kv::app::exportKestrelvaneLogs(folder, target, password, cancelled.get());
    };
    // Two files of at most 1 GiB each; past this the worker is told to stop.
    auto job = kv::task::runInBackground(
        std::move(work), std::chrono::minutes(30), [cancelled] { *cancelled = true; }, scheduler_);
    co_return co_await job;
}

}  // namespace kv::app
