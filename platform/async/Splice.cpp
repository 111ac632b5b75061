/*
 * Lends out pipes from a per-thread list and wraps splice(2). The list is thread_local and needs
 * no lock; a pipe returned on another thread joins that thread's list.
 */
#include "platform/async/Splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kv::async {

namespace {

constexpr std::size_t kSparePipesPerThread = 16;
constexpr int kPipeSize = 256 * 1024;

std::vector<SplicePipe>& sparePipes() {
    thread_local std::vector<SplicePipe> spare;
    return spare;
}

}  // namespace

SplicePipe takePipe(std::error_code& ec) {
    ec.clear();
    auto& spare = sparePipes();
    if (!spare.empty()) {
        SplicePipe pipe = std::move(spare.back());
        spare.pop_back();
        return pipe;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    SplicePipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1]), 65536};
    // A larger pipe moves a stream in fewer calls; the pages are taken only while bytes pass.
    int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    // The kernel may refuse the larger size, so the actual one is read back; if that fails too,
    // the 65536 set above stands.
    if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (size > 0) pipe.capacity = static_cast<std::size_t>(size);
    return pipe;
}

void returnPipe(SplicePipe pipe) {
    auto& spare = sparePipes();
    // Emptiness is not checked here: bytes left inside would come out in the next stream that
    // takes the pipe.
    if (pipe.read && pipe.write && spare.size() < kSparePipesPerThread) spare.push_back(std::move(pipe));
}

std::size_t spliceSome(int from, int to, std::size_t max, std::error_code& ec) {
    for (;;) {
        ssize_t n = ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        // EAGAIN can mean an empty source or a full destination; the caller must know which end to
        // wait for.
        ec = errno == EAGAIN ? std::make_error_code(std::errc::operation_would_block)
                             : std::error_code(errno, std::generic_category());
        return 0;
    }
}

}  // namespace kv::async
