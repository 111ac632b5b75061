// The check of every process that holds the other end of a connection: a connection whose other
// end another program also holds, even in a thread's own descriptor table, is refused.

#include "platform/async/FileDescriptor.hpp"
#include "platform/ipc/SocketSecurity.hpp"
#include "tests/support/Wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kv::UniqueFd;

/// A program that holds a descriptor it was given, until the object goes.
class Holder {
public:
    /// Runs `argv`, which inherits `fd`; "{fd}" in it stands for that descriptor and "{ready}"
    /// for a pipe on which the program says (one byte) that it holds it as it should. Without
    /// "{ready}" the program holds it once it runs.
    Holder(std::vector<std::string> argv, int fd) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        bool says = false;
        for (auto& arg : argv) {
            if (arg == "{fd}") arg = std::to_string(fd);
            if (arg == "{ready}") arg = std::to_string(ready[1]), says = true;
        }
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::fcntl(fd, F_SETFD, 0);
            if (says) ::fcntl(ready[1], F_SETFD, 0);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        ready_ = ::poll(&p, 1, static_cast<int>(kv::testing::kWait.count())) == 1 &&
                 ::read(ready[0], &byte, 1) == (says ? 1 : 0);
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Python keeps the descriptor only in a thread that has a table of its own (unshare(CLONE_FILES)):
// the process's own table no longer has it.
const char* const kThreadHolder = R"(
import ctypes, os, sys, threading, time
fd, ready = int(sys.argv[1]), int(sys.argv[2])
unshared = threading.Event()
def hold():
    if ctypes.CDLL(None, use_errno=True).unshare(0x400) != 0: os._exit(3)
    unshared.set()
    time.sleep(600)
threading.Thread(target=hold, daemon=True).start()
unshared.wait()
os.close(fd)
os.write(ready, b'1')
time.sleep(600)
)";

TEST(PeerHolders, EveryHolderOfTheOtherEndMustRunAnAllowedProgram) {
    const std::vector<std::filesystem::path> self{std::filesystem::read_symlink("/proc/self/exe")};
    struct Case {
        const char* name;
        std::vector<std::string> holder;  // empty: none besides this process
        const char* needs;
    } cases[] = {
        {"held by this program only", {}, nullptr},
        {"held too by another program", {"/bin/sleep", "600"}, "/bin/sleep"},
        {"held by another program's thread in a table of its own",
         {"/usr/bin/python3", "-c", kThreadHolder, "{fd}", "{ready}"},
         "/usr/bin/python3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs && !std::filesystem::exists(c.needs)) GTEST_SKIP() << c.needs << " is needed";
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd here(pair[0]), there(pair[1]);
        std::optional<Holder> holder;
        if (!c.holder.empty()) {
            holder.emplace(c.holder, there.get());
            ASSERT_TRUE(holder->ready()) << "the holder did not say it holds the descriptor";
        }
        const auto refusal = kv::ipc::checkConnectedPeer(here.get(), ::getpid(), self);
        if (c.holder.empty()) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find("process " + std::to_string(holder->pid()) + " holds its connection"),
                      std::string::npos)
                << *refusal;
        }
    }
}

}  // namespace
