/*
 * Sorts the descriptors the previous run left in the store and tracks what this run puts there.
 * The constructor files each inherited descriptor by its name, and the take methods give
 * listeners, programs and records out once. A HandoverJournal appends framed records to a memory
 * file and replaces it with one of the next generation, which is how a reader tells the newer of
 * two. Records must be taken before openJournals, because its rewrites release the inherited
 * files. A journal calls the handover with its own lock held, so the handover must not hold its
 * mutex when it calls a journal.
 */
#include "platform/netext/Handover.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/Log.hpp"
#include "platform/netext/NftablesRules.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

namespace {

using detail::log;

// Put before a table's name in the store and stripped again by the constructor, so that tables
// cannot be mistaken for listeners or programs.
constexpr std::string_view kTablePrefix = "rules-";
// Exactly 8 bytes, the size of the buffer readHeader compares it with.
constexpr std::string_view kMagic = "kvhandov";
// readHeader rejects a file of another version, so a change of the header or framing needs a new
// number here.
constexpr std::uint32_t kVersion = 1;
/// Appends that make a file no larger than this never rewrite it.
constexpr std::size_t kSmallFile = 64u << 10;

// One to 32 letters from a to z. Without digits or hyphens, the "-0" or "-1" after a kind splits
// off in one way only.
bool isKind(std::string_view kind) {
    return !kind.empty() && kind.size() <= 32 &&
           std::all_of(kind.begin(), kind.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isListener(const std::string& name) {
    for (const char* listener : {kStoredTCP4, kStoredTCP6, kStoredUDP4, kStoredUDP6, kStoredDNSTCP4, kStoredDNSTCP6,
                                 kStoredDNSUDP4, kStoredDNSUDP6})
        if (name == listener) return true;
    return false;
}

/// "bpf-link-<program>" or "bpf-map-<map>": a connect-time program's link or map.
bool isProgram(std::string_view name) {
    for (std::string_view prefix : {std::string_view("bpf-link-"), std::string_view("bpf-map-")}) {
        if (!name.starts_with(prefix)) continue;
        const auto rest = name.substr(prefix.size());
        // The part after the prefix is 1 to 48 characters, so a bare "bpf-map-" is not a program.
        return !rest.empty() && rest.size() <= 48 && std::all_of(rest.begin(), rest.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    }
    return false;
}

/// "<kind>-0" or "<kind>-1": a memory file's store name; its kind.
std::optional<std::string> kindOfFile(std::string_view name) {
    if (name.size() < 3 || name[name.size() - 2] != '-' || (name.back() != '0' && name.back() != '1'))
        return std::nullopt;
    // "names-1" gives "names"; "names-2" was turned away above, and "bpf-map-0" fails below
    // because of its hyphen.
    auto kind = name.substr(0, name.size() - 2);
    if (!isKind(kind)) return std::nullopt;
    return std::string(kind);
}

// Takes 8 + 4 + 1 + the kind's length + 8 bytes, so 26 for a kind of five letters. readHeader and
// the Handover constructor compute the same sum and must change along with it.
std::string header(const std::string& kind, std::uint64_t generation) {
    return RecordWriter().raw(kMagic.data(), kMagic.size()).u32(kVersion).text(kind).u64(generation).take();
}

/// The whole file of `fd`, when it is a regular file (a memory file) of at most the bound.
std::optional<std::string> readFile(int fd, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = std::string("not readable: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a memory file";
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so the size a file claims cannot ask for more memory
    // than the bound.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > Handover::kMaxFileSize) {
        why = fmt::format("larger than {} bytes", Handover::kMaxFileSize);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Reads at an explicit offset, because duplicates of a descriptor share one file position
        // and it may stand anywhere.
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);  // a file that shrank meanwhile is read as it is now
    return bytes;
}

/// The header of a memory file of `kind`: its generation and where its records start.
std::optional<std::pair<std::uint64_t, std::size_t>> readHeader(std::string_view bytes, const std::string& kind) {
    const std::size_t length = kMagic.size() + 4 + 1 + kind.size() + 8;
    if (bytes.size() < length) return std::nullopt;
    // The reader gets the header alone, so complete() below also proves that the name inside has
    // the expected length.
    RecordReader reader(bytes.substr(0, length));
    char magic[8];
    const bool magicRead = reader.raw(magic, sizeof magic);
    const auto version = reader.u32();
    const auto name = reader.text();
    const auto generation = reader.u64();
    // Generations count up from 1, never near the end of their range.
    if (!magicRead || std::string_view(magic, sizeof magic) != kMagic || version != kVersion || name != kind ||
        !generation || *generation == 0 || *generation > (std::uint64_t{1} << 62) || !reader.complete())
        return std::nullopt;
    return std::make_pair(*generation, length);
}

// Continues after short writes: if 4 of 10 bytes go in at offset 100, the other 6 follow at 104.
// On false, part of the data may already be in the file.
bool writeAll(int fd, std::string_view bytes, std::size_t at) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
    }
    return true;
}

/// The length before a record (at least 2 bytes at `at`).
std::size_t lengthAt(std::string_view at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(at[0])) |
           static_cast<std::size_t>(static_cast<unsigned char>(at[1])) << 8;
}

// Puts the size before the record as two bytes, low byte first: 300 is 0x012c and becomes 2c 01,
// which lengthAt turns back into 300. Callers keep the size within 1 to 65,535, since a larger one
// would lose its upper bits.
std::string framed(std::string_view record) {
    std::string out;
    out.reserve(record.size() + 2);
    out.push_back(static_cast<char>(record.size() & 0xff));
    out.push_back(static_cast<char>(record.size() >> 8));
    out.append(record);
    return out;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

RecordWriter& RecordWriter::u8(std::uint8_t value) {
    bytes_.push_back(static_cast<char>(value));
    return *this;
}

RecordWriter& RecordWriter::u32(std::uint32_t value) {
    // Shifts rather than copying memory, so the layout does not depend on the machine's byte
    // order.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return *this;
}

RecordWriter& RecordWriter::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return *this;
}

RecordWriter& RecordWriter::raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
}

RecordWriter& RecordWriter::text(std::string_view value) {
    // The length has to fit one byte, so a longer text is cut to 255 bytes without an error.
    value = value.substr(0, 255);
    u8(static_cast<std::uint8_t>(value.size()));
    bytes_.append(value);
    return *this;
}

bool RecordReader::raw(void* out, std::size_t size) {
    // A failed read consumes nothing and leaves the output untouched, but it clears ok_, so later
    // reads fail too, even ones that would fit. A caller can therefore read several fields and
    // check complete() once.
    if (!ok_ || rest_.size() < size) return ok_ = false;
    std::memcpy(out, rest_.data(), size);
    rest_.remove_prefix(size);
    return true;
}

std::optional<std::uint8_t> RecordReader::u8() {
    std::uint8_t value = 0;
    if (!raw(&value, 1)) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> RecordReader::u32() {
    unsigned char bytes[4];
    if (!raw(bytes, sizeof bytes)) return std::nullopt;
    std::uint32_t value = 0;
    // Goes from the last byte to the first, as the low byte is stored first: 01 02 00 00 gives
    // 0x0201, or 513.
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

std::optional<std::uint64_t> RecordReader::u64() {
    unsigned char bytes[8];
    if (!raw(bytes, sizeof bytes)) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

std::optional<std::int64_t> RecordReader::i64() {
    auto value = u64();
    if (!value) return std::nullopt;
    // The same 64 bits seen as signed, so negative values come back as i64 wrote them.
    return static_cast<std::int64_t>(*value);
}

std::optional<std::string> RecordReader::text() {
    auto length = u8();
    if (!length) return std::nullopt;
    std::string value(*length, '\0');
    if (!raw(value.data(), value.size())) return std::nullopt;
    return value;
}

// Does no bounds checks of its own: takeRecords has walked the same bytes and counted whole
// records only, so stopping at count_ keeps every length and slice inside them. A record cut short
// at the end lies past the count.
bool HandedOverRecords::forEach(const std::function<bool(std::string_view)>& each) const {
    std::string_view rest(bytes_);
    rest.remove_prefix(start_);
    for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t length = lengthAt(rest);
        if (!each(rest.substr(2, length))) return false;
        rest.remove_prefix(2 + length);
    }
    return true;
}

// ---- journal ----------------------------------------------------------------------------------

HandoverJournal::HandoverJournal(Handover& owner, std::string kind, Snapshot snapshot)
    : owner_(owner), kind_(std::move(kind)), snapshot_(std::move(snapshot)) {}

std::string HandoverJournal::name(std::uint64_t generation) const {
    // Odd and even generations alternate between two names: 7 is stored as "-1", 8 as "-0", 9 as
    // "-1" again.
    return kind_ + "-" + std::to_string(generation % 2);
}

void HandoverJournal::open() {
    std::lock_guard lock(mutex_);
    // Lets a new start warn again about a file that cannot be written.
    broken_ = false;
    rewrite();
}

void HandoverJournal::close() {
    std::lock_guard lock(mutex_);
    // Closes this process's descriptor only; the duplicate in the store stays until its name is
    // released. Appends do nothing from here on.
    file_.reset();
}

void HandoverJournal::append(std::string_view record) {
    // Neither can be framed: two bytes hold no larger size, and a zero length makes takeRecords
    // reject the whole file.
    if (record.empty() || record.size() > 0xffff) return;
    std::lock_guard lock(mutex_);
    if (!file_) return;
    const auto bytes = framed(record);
    // A file rewritten at 100,000 bytes may grow to 200,000 before it is replaced; one rewritten
    // at 10,000 may grow to 65,536. The cost of rewriting thus stays in proportion to what was
    // appended.
    if (size_ + bytes.size() > std::max(kSmallFile, 2 * rewrittenSize_) ||
        size_ + bytes.size() > Handover::kMaxFileSize) {
        // The change is in the state already: the fresh file holds it.
        rewrite();
        return;
    }
    if (!writeAll(file_.get(), bytes, size_)) {
        KV_WARNING(log(), "capture: the hand-over's " + kind_ + " file stops growing (" + std::strerror(errno) +
                              "); a restart takes what it holds");
        // What was written stays in the store. A record cut short by the failure is last in the
        // file, where takeRecords leaves it out. Appends are ignored until open makes a fresh
        // file.
        file_.reset();
        return;
    }
    // Moves only after a full write, so size_ is always the end of the last whole record.
    size_ += bytes.size();
}

/// A fresh file under the name the current one does not have, then the current one goes; a
/// crash in between leaves two, and the next run reads the newer.
void HandoverJournal::rewrite() {
    const auto previous = generation_;
    // The first file of this run continues from the previous run's number. If generation 5 came,
    // this one is 6 and goes under the name that 5 does not have.
    if (generation_ == 0) generation_ = owner_.generationOf(kind_);
    ++generation_;
    kv::UniqueFd file(::memfd_create(("kestrelvane-" + kind_).c_str(), MFD_CLOEXEC));
    std::string bytes = header(kind_, generation_);
    std::size_t dropped = 0;
    for (const auto& record : snapshot_()) {
        if (record.empty() || record.size() > 0xffff) continue;
        // Half the maximum, so that a fresh file can still double before it reaches the size
        // readFile refuses. A record that does not fit is skipped, but smaller ones after it may
        // still go in.
        if (bytes.size() + record.size() + 2 > Handover::kMaxFileSize / 2) {
            ++dropped;
            continue;
        }
        bytes += framed(record);
    }
    if (dropped > 0 && !broken_)
        KV_WARNING(log(), fmt::format("capture: the hand-over's {} file leaves out {} records (at most {} bytes)",
                                      kind_, dropped, Handover::kMaxFileSize / 2));
    // The file is complete before it is stored, so a failure here leaves the last stored one in
    // place.
    if (!file || !writeAll(file.get(), bytes, 0)) {
        if (!broken_)
            KV_WARNING(log(), "capture: the hand-over's " + kind_ + " file cannot be written (" + std::strerror(errno) +
                                  "); a restart takes the last one stored");
        broken_ = true;
        file_.reset();
        // The number must go back. With generation 4 stored as "-0", a failed 5 that still counted
        // would make the next try 6, also "-0", and the good file would be released before its
        // replacement was stored.
        generation_ = previous;
        return;
    }
    const auto stored = name(generation_), other = name(generation_ + 1);
    // A store that keeps several descriptors under one name (systemd's) must not keep the old.
    if (owner_.holds(stored)) owner_.release(stored);
    // The new file is stored before the other name is released, so the store holds a whole file at
    // each moment in between.
    owner_.keep(stored, file.get());
    if (owner_.holds(other)) owner_.release(other);
    file_ = std::move(file);
    // The base for the doubling rule in append.
    size_ = rewrittenSize_ = bytes.size();
}

// ---- handover ---------------------------------------------------------------------------------

Handover::Handover(std::map<std::string, kv::UniqueFd> inherited, Store store) : store_(std::move(store)) {
    // Listeners and programs are told apart by name first, then tables, then memory files; a name
    // that fits none is released from the store.
    for (auto& [name, fd] : inherited) {
        if (isListener(name)) {
            listeners_.emplace(name, std::move(fd));
        } else if (isProgram(name)) {
            storedPrograms_.insert(name);
            programs_.emplace(name, std::move(fd));
        } else if (name.starts_with(kTablePrefix) && isValidTableName(name.substr(kTablePrefix.size()))) {
            tables_.emplace(name.substr(kTablePrefix.size()), std::move(fd));
        } else if (auto kind = kindOfFile(name)) {
            // Only the header, so that this run's files follow the newest.
            std::string head(kMagic.size() + 4 + 1 + kind->size() + 8, '\0');
            // A header that is short or does not read leaves the generation alone, but the file is
            // still kept below, so that takeRecords can say why it was rejected.
            if (::pread(fd.get(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()))
                if (auto read = readHeader(head, *kind))
                    generations_[*kind] = std::max(generations_[*kind], read->first);
            files_.emplace(name, std::move(fd));
        } else {
            store_.release(name);
        }
    }
}

Handover::~Handover() = default;

std::string Handover::tableKey(const std::string& table) { return std::string(kTablePrefix) + table; }

bool Handover::takesOver() const {
    std::lock_guard lock(mutex_);
    return !tables_.empty();
}

std::string Handover::tableFor(const std::string& preferred) {
    std::lock_guard lock(mutex_);
    // With a table "a" from the previous run and "a" preferred, this run takes the alternate; if
    // only the alternate came, it takes "a". Asking again before the previous table is released
    // gives the same answer.
    const std::string own = tables_.contains(preferred) ? alternateTableName(preferred) : preferred;
    // Two came (the previous run ended between storing its table and dropping the one before):
    // the one of this run's name goes.
    if (auto same = tables_.find(own); same != tables_.end()) {
        store_.release(tableKey(own));
        tables_.erase(same);
    }
    previous_.reset();
    if (!tables_.empty()) previous_ = tables_.begin()->first;
    return own;
}

std::optional<std::string> Handover::previousTable() const {
    std::lock_guard lock(mutex_);
    return previous_;
}

std::optional<std::string> Handover::releasePreviousTable() {
    std::lock_guard lock(mutex_);
    if (!previous_) return std::nullopt;
    // Both the store's duplicate and this process's descriptor go, since either would keep the
    // table's owner open. Call it once this run's table is loaded, or nothing captures in between.
    auto name = std::exchange(previous_, std::nullopt);
    store_.release(tableKey(*name));
    tables_.erase(*name);
    return name;
}

std::map<std::string, kv::UniqueFd> Handover::takeListeners() {
    std::lock_guard lock(mutex_);
    return std::exchange(listeners_, {});
}

std::optional<HandedOverRecords> Handover::takeRecords(const std::string& kind, std::string& why) {
    // They stay in the store until this run's file replaces them.
    std::lock_guard lock(mutex_);
    // The kind is marked before the search, so a second call returns nothing and leaves why as it
    // was.
    if (!taken_.insert(kind).second) return std::nullopt;
    std::map<std::string, int> candidates;
    for (const auto& [name, fd] : files_)
        if (kindOfFile(name) == kind) candidates.emplace(name, fd.get());
    if (candidates.empty()) return std::nullopt;
    std::optional<HandedOverRecords> newest;
    std::uint64_t newestGeneration = 0;
    std::vector<std::string> rejected;
    for (const auto& [name, fd] : candidates) {
        std::string reason;
        auto bytes = readFile(fd, reason);
        std::optional<std::pair<std::uint64_t, std::size_t>> head;
        if (bytes && !(head = readHeader(*bytes, kind))) reason = "its header does not read";
        if (!head) {
            rejected.push_back("\"" + name + "\": " + reason);
            continue;
        }
        // Only a higher generation replaces the one found so far. A candidate counts once its
        // framing has passed too, so a damaged newer file leaves the older one in use.
        if (head->first <= newestGeneration) continue;
        HandedOverRecords records;
        records.start_ = head->second;
        // Records up to the end; a last one cut short (the run ended while appending it) is left out.
        std::string_view rest = std::string_view(*bytes).substr(head->second);
        bool bad = false;
        // Counts whole records. With 02 00 61 62 05 00 63 the first has its 2 bytes and counts;
        // the second announces 5 but only 1 is left, so the walk stops with a count of 1.
        while (rest.size() >= 2) {
            const std::size_t length = lengthAt(rest);
            // The journal does not write empty records, so a zero length means the framing cannot
            // be relied on and the whole file is rejected.
            if (length == 0) {
                bad = true;
                break;
            }
            if (rest.size() - 2 < length) break;
            rest.remove_prefix(2 + length);
            ++records.count_;
        }
        if (bad) {
            rejected.push_back("\"" + name + "\": an empty record");
            continue;
        }
        records.bytes_ = std::move(*bytes);
        newest = std::move(records);
        newestGeneration = head->first;
    }
    // The reasons are reported only when no file could be used; a rejected one beside a good one
    // goes unmentioned.
    if (!newest) {
        why = fmt::format("{}", fmt::join(rejected, "; "));
        return std::nullopt;
    }
    return newest;
}

std::map<std::string, kv::UniqueFd> Handover::takePrograms() {
    std::lock_guard lock(mutex_);
    return std::exchange(programs_, {});
}

// Say the store holds links a and b and map m, and this run passes m as carried and a new a. Then
// b is released, m stays untouched, and the old a is released before the new one is stored.
void Handover::keepPrograms(const std::vector<Program>& programs) {
    std::vector<std::string> unused;
    {
        std::lock_guard lock(mutex_);
        for (const auto& name : storedPrograms_)
            if (std::none_of(programs.begin(), programs.end(), [&](const Program& p) { return p.name == name; }))
                unused.push_back(name);
    }
    // Done after the lock is dropped, because release takes the same mutex, which is not
    // recursive.
    for (const auto& name : unused) release(name);
    for (const auto& program : programs) {
        if (program.fd < 0) continue;
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            // A carried program is not stored again, but its name joins kept_ so that releaseAll
            // drops it at a stop.
            held = program.carried && storedPrograms_.contains(program.name);
            if (held && std::find(kept_.begin(), kept_.end(), program.name) == kept_.end())
                kept_.push_back(program.name);
        }
        if (held) continue;
        // A store that keeps several descriptors under one name (systemd's) must not keep the old.
        if (holds(program.name)) release(program.name);
        keep(program.name, program.fd);
    }
}

void Handover::dropInherited() {
    std::lock_guard lock(mutex_);
    // Calls the store directly, since the member release would lock the mutex already held here.
    for (const auto& name : storedPrograms_) store_.release(name);
    storedPrograms_.clear();
    programs_.clear();
    for (const auto& [name, fd] : listeners_) store_.release(name);
    for (const auto& [table, fd] : tables_) store_.release(tableKey(table));
    for (const auto& [name, fd] : files_) store_.release(name);
    listeners_.clear();
    tables_.clear();
    files_.clear();
    previous_.reset();
}

void Handover::keep(const std::string& name, int fd) {
    if (fd < 0) return;
    // The store duplicates the descriptor, so the caller still owns its own. The call is made
    // outside the lock.
    store_.keep(name, fd);
    std::lock_guard lock(mutex_);
    if (std::find(kept_.begin(), kept_.end(), name) == kept_.end()) kept_.push_back(name);
}

void Handover::keepTable(const std::string& table, int owner) { keep(tableKey(table), owner); }

void Handover::release(const std::string& name) {
    store_.release(name);
    std::lock_guard lock(mutex_);
    std::erase(kept_, name);
    // Also closes the inherited file of that name, after which takeRecords can no longer find it.
    files_.erase(name);
    storedPrograms_.erase(name);
}

// Covers memory files, programs and what this run kept; inherited listeners and tables are not
// looked up here.
bool Handover::holds(const std::string& name) {
    std::lock_guard lock(mutex_);
    return files_.contains(name) || storedPrograms_.contains(name) ||
           std::find(kept_.begin(), kept_.end(), name) != kept_.end();
}

std::uint64_t Handover::generationOf(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    auto found = generations_.find(kind);
    return found == generations_.end() ? 0 : found->second;
}

std::weak_ptr<HandoverJournal> Handover::journal(const std::string& kind, HandoverJournal::Snapshot snapshot) {
    // The kind becomes part of the store name, and the next run would drop a name that kindOfFile
    // does not accept.
    if (!isKind(kind)) throw std::invalid_argument("a hand-over file's kind is letters only");
    std::lock_guard lock(mutex_);
    auto journal = std::make_shared<HandoverJournal>(*this, kind, std::move(snapshot));
    journals_.push_back(journal);
    return journal;
}

void Handover::openJournals() {
    std::vector<std::shared_ptr<HandoverJournal>> journals;
    std::vector<std::string> unknown;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the journals can be opened without the mutex, which their rewrites take
        // through holds, keep and release.
        journals = journals_;
        // Files of a kind this run keeps none of go.
        for (const auto& file : files_) {
            const auto kind = kindOfFile(file.first);
            if (std::none_of(journals.begin(), journals.end(), [&](const auto& j) { return kind == j->kind_; }))
                unknown.push_back(file.first);
        }
    }
    for (const auto& name : unknown) release(name);
    for (const auto& journal : journals) journal->open();
}

void Handover::releaseAll() {
    std::vector<std::shared_ptr<HandoverJournal>> journals;
    {
        std::lock_guard lock(mutex_);
        journals = journals_;
    }
    // Journals close before the names are collected. An append that came later could otherwise
    // rewrite its file and store it again after the release.
    for (const auto& journal : journals) journal->close();
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied as it is taken, so a second call does not release the same names
        // again.
        names = std::exchange(kept_, {});
        // The previous run's programs this run did not take are dropped with the rest.
        for (const auto& name : std::exchange(storedPrograms_, {}))
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        programs_.clear();
    }
    for (const auto& name : names) store_.release(name);
}

}  // namespace kv::netext
