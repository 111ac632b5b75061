/*
 * Builds a two-instruction BPF program by hand and loads it with the raw system call, so no libbpf
 * is needed. `load` makes an object only once it has a descriptor, and the destructor closes it.
 * `attach` leaves the object unchanged, so one loaded program can serve several groups.
 */
#include "platform/bpf/ListenerMigration.hpp"

#include <cerrno>
#include <cstring>

#include <linux/bpf.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::bpf {

namespace {

int loadProgram(std::string& reason) {
    // r0 = SK_PASS; exit: no listener chosen, so the kernel's hash chooses, and a closing
    // listener's connections may move.
    const bpf_insn instructions[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = SK_PASS},
        {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
    };
    static const char license[] = "GPL";
    bpf_attr attr;
    // The kernel refuses a load whose unused attribute bytes are not zero, so the whole union is
    // cleared first.
    std::memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_SK_REUSEPORT;
    // Declares that the program also handles migration; a select-only type would not let waiting
    // connections move.
    attr.expected_attach_type = BPF_SK_REUSEPORT_SELECT_OR_MIGRATE;
    attr.insns = reinterpret_cast<std::uint64_t>(instructions);
    attr.insn_cnt = sizeof instructions / sizeof instructions[0];
    attr.license = reinterpret_cast<std::uint64_t>(license);
    // Copies 11 bytes, the terminating zero included, into a field of 16.
    std::memcpy(attr.prog_name, "kv_migrate", sizeof "kv_migrate");
    const long fd = ::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
    if (fd < 0) reason = std::string("the kernel refused the listener migration program: ") + std::strerror(errno);
    return static_cast<int>(fd);
}

}  // namespace

std::unique_ptr<ListenerMigration> ListenerMigration::load(std::string& reason) {
    const int program = loadProgram(reason);
    if (program < 0) return nullptr;
    return std::unique_ptr<ListenerMigration>(new ListenerMigration(program));
}

ListenerMigration::~ListenerMigration() { ::close(program_); }

std::error_code ListenerMigration::attach(int listener) const {
    if (::setsockopt(listener, SOL_SOCKET, SO_ATTACH_REUSEPORT_EBPF, &program_, sizeof program_) != 0)
        return {errno, std::system_category()};
    return {};
}

}  // namespace kv::bpf
