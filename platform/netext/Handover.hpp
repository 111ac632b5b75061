#pragma once
// What one run of the capture hands to the next through its service manager's descriptor store
// (the notify protocol's), and what it takes over from the previous one: the listening sockets
// the rules point at (and those DNS to link-local resolvers is sent to), the netlink socket that
// owns the rules' table, the links and maps of the connect-time programs, and memory files with
// what the rules depend on besides (the host names learned from DNS answers, remote DNS's fake
// addresses). A restarted run takes them back and captures on without a gap; connections that
// arrive meanwhile wait in the listeners' queues, and the programs go on marking the sockets of
// the applications the rules name. Whoever holds the table's owner holds the table, and so for
// the programs' links: when the manager drops its store (it gives up or is stopped, or dies),
// the kernel deletes the table and detaches the programs, so nothing stays captured with nobody
// to serve it.
//
// A memory file is written when the tunnel starts, then every change is appended to it before
// it takes effect (before the DNS answer that taught it goes out), so that a crash loses none;
// once it has grown to twice what the state needs, a fresh one replaces it under the other of
// two names. What comes from the previous run is read as hostile: bounded, and a file that
// does not read is dropped whole.

#include "platform/async/FileDescriptor.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kv::netext {

/// Store names of the listeners.
inline constexpr const char* kStoredTCP4 = "tcp4";
inline constexpr const char* kStoredTCP6 = "tcp6";
inline constexpr const char* kStoredUDP4 = "udp4";
inline constexpr const char* kStoredUDP6 = "udp6";
/// Store names of the listeners DNS to link-local resolvers is sent to.
inline constexpr const char* kStoredDNSTCP4 = "dns-tcp4";
inline constexpr const char* kStoredDNSTCP6 = "dns-tcp6";
inline constexpr const char* kStoredDNSUDP4 = "dns-udp4";
inline constexpr const char* kStoredDNSUDP6 = "dns-udp6";

/// A record of a memory file, written field by field (integers little-endian).
class RecordWriter {
public:
    RecordWriter& u8(std::uint8_t value);
    RecordWriter& u32(std::uint32_t value);
    RecordWriter& u64(std::uint64_t value);
    RecordWriter& i64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }
    RecordWriter& raw(const void* data, std::size_t size);
    /// At most 255 bytes, with its length before it.
    RecordWriter& text(std::string_view value);
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

/// Reads a record as the writer wrote it; every read fails once one has.
class RecordReader {
public:
    explicit RecordReader(std::string_view record) : rest_(record) {}
    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::int64_t> i64();
    bool raw(void* out, std::size_t size);
    std::optional<std::string> text();
    /// Every read succeeded and nothing is left.
    bool complete() const { return ok_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool ok_ = true;
};

/// The records of a memory file the previous run handed over, already checked for their framing.
class HandedOverRecords {
public:
    /// Calls `each` with every record in order until it answers false; false then.
    bool forEach(const std::function<bool(std::string_view)>& each) const;
    std::size_t count() const { return count_; }

private:
    friend class Handover;
    std::string bytes_;
    std::size_t start_ = 0;
    std::size_t count_ = 0;
};

class Handover;

/// The memory file of one kind of state. Any thread.
class HandoverJournal {
public:
    /// The state now, as records (called with the journal's lock held: it must not append).
    using Snapshot = std::function<std::vector<std::string>()>;

    /// Appends a change (at most 65,535 bytes); nothing while the journal is closed.
    void append(std::string_view record);

    HandoverJournal(Handover& owner, std::string kind, Snapshot snapshot);
    HandoverJournal(const HandoverJournal&) = delete;
    HandoverJournal& operator=(const HandoverJournal&) = delete;

private:
    friend class Handover;
    /// A fresh file with the state now, stored; then the other name goes.
    void open();
    void close();
    void rewrite();  // with the lock held
    std::string name(std::uint64_t generation) const;

    Handover& owner_;
    const std::string kind_;
    const Snapshot snapshot_;
    std::mutex mutex_;
    kv::UniqueFd file_;
    std::uint64_t generation_ = 0;
    std::size_t size_ = 0;
    std::size_t rewrittenSize_ = 0;
    bool broken_ = false;
};

class Handover {
public:
    /// The service manager's store; its operations may be called from any thread.
    struct Store {
        /// Stores a duplicate of `fd` under `name` (one of that name is replaced).
        std::function<void(const std::string& name, int fd)> keep;
        /// Drops what is stored under `name`.
        std::function<void(const std::string& name)> release;
    };

    /// Largest memory file written or read.
    static constexpr std::size_t kMaxFileSize = 64u << 20;

    /// `inherited`: what the store gave this run, by name. Whatever is of no use to this run
    /// (a name it does not know) is dropped from the store and closed at once.
    Handover(std::map<std::string, kv::UniqueFd> inherited, Store store);
    ~Handover();
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // ---- what the previous run handed over (any thread) ------------------------------------

    /// Whether the previous run's table came: it still captures, and this run takes it over.
    bool takesOver() const;
    /// The table this run loads: `preferred`, or its alternate while the previous run's table
    /// of that name still captures (the two stand side by side until this run's is loaded).
    std::string tableFor(const std::string& preferred);
    /// The previous run's table that captures until this run's is loaded.
    std::optional<std::string> previousTable() const;
    /// Drops the previous run's table from the store; the kernel deletes it once nothing else
    /// holds its owner. Its name, when there was one.
    std::optional<std::string> releasePreviousTable();
    /// The previous run's listeners, by store name (once).
    std::map<std::string, kv::UniqueFd> takeListeners();
    /// The records of the previous run's memory file of `kind` (once; the newest of its two).
    /// Nothing when none came, or (with `why`) when none reads.
    std::optional<HandedOverRecords> takeRecords(const std::string& kind, std::string& why);
    /// The previous run's connect-time programs: their links and maps by store name ("bpf-link-…",
    /// "bpf-map-…"; once). They stay in the store until `keepPrograms`.
    std::map<std::string, kv::UniqueFd> takePrograms();
    /// Nothing to capture by: everything the previous run handed over goes, its table with it.
    void dropInherited();

    // ---- what this run hands over (any thread) -----------------------------------------------

    void keep(const std::string& name, int fd);
    /// The owner of this run's table.
    void keepTable(const std::string& table, int owner);
    /// A link or map of this run's connect-time programs.
    struct Program {
        std::string name;
        int fd = -1;
        bool carried = false;  // the previous run's, which the store holds already
    };
    /// This run's links and maps: each is stored (replacing what is stored under its name)
    /// unless the store holds it already; the previous run's that this run does not use go.
    void keepPrograms(const std::vector<Program>& programs);
    /// The memory file of `kind` (letters only), made once; it is written when `openJournals`
    /// runs. The handover owns it: take a weak reference.
    std::weak_ptr<HandoverJournal> journal(const std::string& kind, HandoverJournal::Snapshot snapshot);
    /// Writes every memory file afresh and stores it (each time the tunnel starts).
    void openJournals();
    /// A requested stop: nothing this run stored stays with the store; the memory files close.
    void releaseAll();

private:
    friend class HandoverJournal;
    static std::string tableKey(const std::string& table);
    void release(const std::string& name);
    /// Whether the store holds something of `name`: inherited, or kept by this run.
    bool holds(const std::string& name);
    /// The newest generation of `kind` that came (0: none).
    std::uint64_t generationOf(const std::string& kind) const;

    const Store store_;
    mutable std::mutex mutex_;
    std::map<std::string, kv::UniqueFd> listeners_;
    std::map<std::string, kv::UniqueFd> tables_;  // by table name
    std::map<std::string, kv::UniqueFd> files_;   // by store name
    std::map<std::string, kv::UniqueFd> programs_;  // by store name, until taken
    std::set<std::string> storedPrograms_;          // the previous run's still in the store
    std::optional<std::string> previous_;
    std::vector<std::string> kept_;
    std::vector<std::shared_ptr<HandoverJournal>> journals_;
    std::map<std::string, std::uint64_t> generations_;  // the newest each kind came with
    std::set<std::string> taken_;                       // kinds whose records were read
};

}  // namespace kv::netext
