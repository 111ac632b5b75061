// kestrelvane-activation-helper: installs, starts or removes the extension's systemd unit for
// the user that pkexec names (see ActivationHelper.hpp and docs/activation.md).

#include "platform/activation/ActivationHelper.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using kv::activation::HelperStatus;

class RealSystem final : public kv::activation::HelperSystem {
public:
    bool isRoot() const override { return ::geteuid() == 0; }
    bool userExists(uid_t uid) const override { return ::getpwuid(uid) != nullptr; }
    bool fileExists(const std::filesystem::path& path) const override {
        // lstat does not follow a symbolic link, so a link at this path counts as no file even
        // when it points to a regular one; directories and devices are ruled out by S_ISREG.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    int systemctl(const std::vector<std::string>& arguments) override {
        // posix_spawn takes mutable char pointers, so the program name and arguments are copied
        // into local strings that stay alive until the call returns.
        std::string program = KV_SYSTEMCTL;
        std::vector<std::string> args = arguments;
        std::vector<char*> argv{program.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        std::string lang = "LC_ALL=C";
        // The child gets only these two variables; nothing of the environment this helper was
        // started with reaches systemctl.
        char* envp[] = {path.data(), lang.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp) != 0) return -1;
        int status = 0;
        // A child ended by a signal has no exit status and gives -1, the same as one that could
        // not be started.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    bool writeFile(const std::filesystem::path& path, const std::string& content) override {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return false;
        // The temporary file sits in the target's own directory, so the rename stays on one file
        // system and replaces the drop-in in one step: a reader finds the old content or the new,
        // never a part.
        const std::string temp = path.string() + ".new";
        // O_NOFOLLOW makes the open fail when a symbolic link already has the temporary name, and
        // O_TRUNC empties a file left there by an interrupted run.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return false;
        // A short write counts as a failure. fchmod sets the mode even on a leftover file, which
        // open's mode argument would not change, and fsync puts the content on disk before the
        // rename makes it visible.
        const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                             ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
        ::close(fd);
        if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
        return true;
    }
    // Gives false for a missing file too, as unlink fails then.
    bool removeFile(const std::filesystem::path& path) override { return ::unlink(path.c_str()) == 0; }
};

}  // namespace

int main(int argc, char** argv) {
    ::umask(022);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    kv::activation::HelperPaths paths;
    paths.packagedUnit = KV_PACKAGED_UNIT;
    RealSystem system;
    const HelperStatus result = kv::activation::runHelper(arguments, std::getenv("PKEXEC_UID"), paths, system);
    if (result == HelperStatus::invalidArguments)
        std::fprintf(stderr,
                     "usage: kestrelvane-activation-helper install <version> | start | remove (through pkexec)\n");
    return static_cast<int>(result);
}
