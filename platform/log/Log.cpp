/*
 * Turns log calls into records and delivers them to callbacks, view readers and files.
 * Logger::write takes a snapshot of the destination list, serves the view readers first and builds
 * one owned Record only if some destination wants it. A file destination formats the record, opens
 * or rotates its file as needed and appends under its own mutex. Per-thread state holds the
 * thread's name, the files whose flush an enclosing FlushBatch has put off, and the innermost
 * LoopTurns, whose registered work runs when the loop's turn ends.
 */
#include "platform/log/Log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::log {

namespace {
// The order must match Level's enumerators: levelName indexes by the enum value and levelFromName
// casts the index back. The last entry also serves as the name for values out of range.
constexpr std::array<std::string_view, 10> kLevelNames = {"Verbose", "Debug",  "Info",  "Notice",    "Warning",
                                                          "Error",   "Severe", "Alert", "Emergency", "None"};

// Empty means not worked out yet; threadNameRef fills it on first use.
thread_local std::string tlsThreadName;

struct PendingFlushes {
    // Number of FlushBatch objects alive on this thread; above zero, receive leaves its flush to
    // the outermost one.
    int depth = 0;
    // Weak, so a pending flush does not keep a destination alive. One destroyed before the batch
    // ends has already written its buffer out through fclose.
    std::vector<std::weak_ptr<FileDestination>> files;
};
thread_local PendingFlushes tlsFlushes;
}  // namespace

FlushBatch::FlushBatch() { ++tlsFlushes.depth; }

FlushBatch::~FlushBatch() {
    // Only the outermost batch flushes: with two nested, the inner end takes the depth from 2 to 1
    // and returns, the outer takes it to 0 and goes on.
    if (--tlsFlushes.depth > 0) return;
    auto files = std::move(tlsFlushes.files);
    tlsFlushes.files.clear();
    for (const auto& weak : files)
        if (auto file = weak.lock()) file->flush();
}

std::string_view levelName(Level level) {
    auto i = static_cast<std::size_t>(level);
    // A negative value becomes a huge index in the cast, so it also falls back to "None".
    return i < kLevelNames.size() ? kLevelNames[i] : kLevelNames.back();
}

// The match is exact, case included: "Info" gives Level::info, "info" gives nothing.
std::optional<Level> levelFromName(std::string_view name) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (kLevelNames[i] == name) return static_cast<Level>(i);
    return std::nullopt;
}

std::string formatDate(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(date);
    // The cast truncates towards zero, which is too late for dates before 1970. At -250 ms it
    // gives 0 s; stepping back to -1 s leaves 750 ms, so the milliseconds stay within 0 to 999.
    if (secs > date) secs -= seconds(1);
    auto millis = duration_cast<milliseconds>(date - secs).count();
    // Lines come in bursts within one second: its text is worked out once per thread.
    thread_local system_clock::time_point cachedSecond = system_clock::time_point::min();
    thread_local std::string cachedText;
    // The empty text covers the first call on a thread, when nothing has been cached yet.
    if (secs != cachedSecond || cachedText.empty()) {
        std::time_t t = system_clock::to_time_t(secs);
        std::tm tm{};
        // The reentrant form is needed because several threads format dates at once, and localtime
        // shares one buffer.
        localtime_r(&t, &tm);
        cachedText = fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
        cachedSecond = secs;
    }
    return fmt::format("{}.{:03}", cachedText, millis);
}

std::string formatLine(const Record& r) {
    return fmt::format("{} [{}] [{}] [{}] [{}:{}] {} > {}", formatDate(r.date), levelName(r.level), r.loggerId,
                       r.threadName, r.fileName, r.line, r.functionName, r.message);
}

namespace {

// Returns a reference to this thread's own string, so Logger::write can pass it on as a view
// without a copy. It must not be kept past a rename or the thread's end.
const std::string& threadNameRef() {
    // Worked out once per thread: the system calls would otherwise cost more than the record.
    if (tlsThreadName.empty()) {
        // On Linux the main thread's id equals the process id.
        if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) {
            tlsThreadName = "main";
        } else {
            std::array<char, 32> buf{};
            // Linux limits thread names to 16 bytes with the terminator, so the buffer is ample. A
            // thread without a name is shown by its numeric id.
            if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) == 0 && buf[0] != '\0')
                tlsThreadName = buf.data();
            else
                tlsThreadName = fmt::format("{}", static_cast<long>(::syscall(SYS_gettid)));
        }
    }
    return tlsThreadName;
}

}  // namespace

std::string currentThreadName() { return threadNameRef(); }

// Replaces a name already worked out. An empty name brings back the automatic one at the next use.
void setCurrentThreadName(std::string name) { tlsThreadName = std::move(name); }

// The result points into `path`, so it is valid only as long as the caller's text.
std::string_view sourceFileName(std::string_view path) {
    if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // Cuts at the first dot, so "Rules.test.cpp" gives "Rules". A leading dot does not count:
    // ".profile" stays whole.
    if (auto dot = path.find('.'); dot != std::string_view::npos && dot > 0) path = path.substr(0, dot);
    return path;
}

// ---- LoopTurns

struct LoopTurns::State {
    Post post;
    std::vector<void (*)()> waiting;  // work for the end of the current turn
    bool posted = false;              // a turn end is queued on the loop
};

namespace {

// State of the innermost LoopTurns on this thread, null outside one.
thread_local LoopTurns::State* tlsTurns = nullptr;

void endTurn(LoopTurns::State& state) {
    // Cleared before the work runs, so that work registering again posts a new turn end instead of
    // relying on the one now running.
    state.posted = false;
    // What the work registers belongs to the next turn.
    auto work = std::move(state.waiting);
    state.waiting.clear();
    for (auto* w : work) w();
    // If the work registered something, that list must stay, and the old one is dropped instead.
    if (state.waiting.empty()) {
        // The list's room is kept for the next turn.
        work.clear();
        state.waiting.swap(work);
    }
}

}  // namespace

// The initializer saves the enclosing state in outer_ before the body replaces it. Nested objects
// therefore have to end in reverse order of their making.
LoopTurns::LoopTurns(Post post) : state_(std::make_unique<State>()), outer_(tlsTurns) {
    state_->post = std::move(post);
    tlsTurns = state_.get();
}

LoopTurns::~LoopTurns() {
    // Runs what is still kept while this state is the thread's current one; only then does the
    // outer one take over again.
    endTurn(*state_);
    tlsTurns = outer_;
}

bool LoopTurns::active() { return tlsTurns != nullptr; }

bool LoopTurns::atTurnEnd(void (*work)()) {
    State* state = tlsTurns;
    if (!state) return false;
    // Work is identified by its function pointer, so registering the same function several times
    // in a turn runs it once.
    if (std::find(state->waiting.begin(), state->waiting.end(), work) == state->waiting.end())
        state->waiting.push_back(work);
    if (!state->posted) {
        try {
            // Runs only on this thread, while this state is its own: a loop run later by
            // another thread, or after this ended, finds nothing to do.
            state->post([state] {
                // The pointers are compared before the state is read, because the state may be
                // gone by the time the loop gets here.
                if (tlsTurns == state && state->posted) endTurn(*state);
            });
        } catch (...) {
            // Without a posted turn end the work might wait indefinitely. It is withdrawn so that
            // false truly means nothing was kept and the caller has to act itself.
            std::erase(state->waiting, work);
            return false;
        }
        state->posted = true;
    }
    return true;
}

// ---- FileDestination

FileDestination::FileDestination(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(options), clock_([] { return std::chrono::system_clock::now(); }) {}

FileDestination::~FileDestination() {
    // fclose also writes out lines still buffered by a FlushBatch.
    if (file_) std::fclose(file_);
}

void FileDestination::setClock(std::function<std::chrono::system_clock::time_point()> clock) {
    // receive calls the clock under the same mutex, so it cannot be swapped in the middle of a
    // call.
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

// The caller holds mutex_. On failure file_ stays null, the record at hand is dropped and the next
// receive tries again.
void FileDestination::openLocked() {
    std::error_code ec;
    // The error is ignored here because a missing folder makes the open below fail anyway.
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    const int fd =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(options_.fileMode));
    if (fd < 0) return;
    // A new file gets the mode asked for, whatever the umask took from it.
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    // Only an empty regular file is changed: a log with content keeps its permissions, and a
    // device or pipe given as path is left alone.
    if (known && S_ISREG(st.st_mode) && st.st_size == 0) {
        [[maybe_unused]] const int moded = ::fchmod(fd, static_cast<mode_t>(options_.fileMode));
    }
    file_ = ::fdopen(fd, "a");
    // On success the stream owns the descriptor and fclose closes it; on failure it has to be
    // closed here.
    if (!file_) {
        ::close(fd);
        return;
    }
    if (known && st.st_size > 0) {
        // Counting starts at the existing length, so the size limit holds across restarts of the
        // program.
        size_ = static_cast<std::uintmax_t>(st.st_size);
        // An existing file's age counts from its last status change at the latest.
        openedAt_ = std::min(clock_(), std::chrono::system_clock::from_time_t(st.st_ctime));
        // The marker goes in only on this object's first successful open, and only if the file has
        // content. Reopening after a rotation finds openedBefore_ set.
        if (!openedBefore_ && !options_.appendMarker.empty() &&
            std::fwrite(options_.appendMarker.data(), 1, options_.appendMarker.size(), file_) ==
                options_.appendMarker.size())
            size_ += options_.appendMarker.size();
    } else {
        size_ = 0;
        openedAt_ = clock_();
    }
    openedBefore_ = true;
}

// The caller holds mutex_. The stream is closed first, so its buffered lines end up in the file
// that becomes the archive. file_ may be null afterwards if the new file cannot be opened.
void FileDestination::rotateLocked() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    if (options_.maxArchives == 0) {
        std::filesystem::remove(path_, ec);
    } else {
        auto archive = [&](unsigned i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
        std::filesystem::remove(archive(options_.maxArchives), ec);
        // Goes from the oldest down so that no rename overwrites an archive still needed. With
        // three archives, ".3" is removed, ".2" becomes ".3", ".1" becomes ".2" and the current
        // file ".1". Archives that do not exist yet merely set the ignored error.
        for (unsigned i = options_.maxArchives; i > 1; --i) std::filesystem::rename(archive(i - 1), archive(i), ec);
        std::filesystem::rename(path_, archive(1), ec);
    }
    openLocked();
}

void FileDestination::receive(const Record& record) {
    // Formatted before the lock is taken, so threads wait for each other only during the file
    // work.
    std::string line = options_.linePrefix + formatLine(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (!file_) openLocked();
    if (!file_) return;
    // With a limit of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte one
    // rotates first. An empty file is never rotated, so a line longer than the limit is still
    // written.
    bool tooBig = size_ > 0 && size_ + line.size() > options_.maxFileSize;
    bool tooOld = size_ > 0 && clock_() - openedAt_ >= options_.maxAge;
    if (tooBig || tooOld) {
        rotateLocked();
        if (!file_) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    if (tlsFlushes.depth > 0) {
        // The weak pointer is expired when no shared_ptr holds the object; the line is then
        // flushed at once even inside a batch.
        if (auto self = weak_from_this(); !self.expired()) {
            auto& files = tlsFlushes.files;
            // Compares ownership, which identifies the same object without locking the pointers,
            // so a file is listed once per batch.
            auto known = std::find_if(files.begin(), files.end(), [&](const std::weak_ptr<FileDestination>& f) {
                return !f.owner_before(self) && !self.owner_before(f);
            });
            if (known == files.end()) files.push_back(std::move(self));
            return;
        }
    }
    std::fflush(file_);
}

void FileDestination::flush() {
    std::lock_guard lock(mutex_);
    if (file_) std::fflush(file_);
}

// ---- Logger

Logger::Logger(std::string identifier, Level level)
    : identifier_(std::move(identifier)),
      level_(level),
      destinations_(std::make_shared<const std::vector<std::shared_ptr<Destination>>>()) {}

// The registry owns the loggers through pointers and removes none, so the returned reference stays
// valid as the map grows. Holding the lock across lookup and insertion gives two threads asking
// for a new name the same logger.
Logger& Logger::named(std::string_view identifier) {
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> registry;
    std::lock_guard lock(registryMutex);
    auto it = registry.find(identifier);
    if (it == registry.end())
        it = registry.emplace(std::string(identifier), std::make_unique<Logger>(std::string(identifier))).first;
    return *it->second;
}

// The published list is never modified: a changed copy replaces it, so a write in progress goes on
// reading its own snapshot.
void Logger::addDestination(std::shared_ptr<Destination> destination) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<std::shared_ptr<Destination>>>(*destinations_);
    next->push_back(std::move(destination));
    destinations_ = std::move(next);
    hasDestinations_.store(true, std::memory_order_relaxed);
}

// Removes each entry for this destination. A write that took its snapshot earlier may still
// deliver to it once after this returns.
void Logger::removeDestination(const std::shared_ptr<Destination>& destination) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<std::vector<std::shared_ptr<Destination>>>(*destinations_);
    std::erase(*next, destination);
    hasDestinations_.store(!next->empty(), std::memory_order_relaxed);
    destinations_ = std::move(next);
}

void Logger::removeAllDestinations() {
    std::lock_guard lock(mutex_);
    destinations_ = std::make_shared<const std::vector<std::shared_ptr<Destination>>>();
    hasDestinations_.store(false, std::memory_order_relaxed);
}

void Logger::write(Level level, std::string message, std::string_view function, std::string_view file, int line) {
    if (!isEnabled(level)) return;
    std::shared_ptr<const std::vector<std::shared_ptr<Destination>>> targets;
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is copied under the lock. Destinations run without it, so one may log
        // or change the list from inside its callback.
        targets = destinations_;
    }
    if (targets->empty()) return;
    const auto date = std::chrono::system_clock::now();
    const std::string_view fileName = sourceFileName(file);
    // Destinations that read views first: they need no copy of anything.
    bool recordWanted = false;
    for (const auto& d : *targets) {
        if (level < d->level()) continue;
        if (!d->readsViews()) {
            recordWanted = true;
            continue;
        }
        // The views refer to `message`, so this pass has to finish before the text is moved into
        // the record below.
        d->receiveView(RecordView{level, date, identifier_, threadNameRef(), fileName, line, function, message});
    }
    if (!recordWanted) return;
    Record record{level,
                  date,
                  identifier_,
                  threadNameRef(),
                  std::string(fileName),
                  line,
                  std::string(function),
                  std::move(message)};
    // The last destination that takes the record gets it to keep.
    Destination* last = nullptr;
    // Delivery lags one step behind: with A, B and C, A receives when B is found, B when C is
    // found, and C takes the record by move after the loop. A single destination gets it without a
    // copy.
    for (const auto& d : *targets) {
        if (level < d->level() || d->readsViews()) continue;
        if (last) last->receive(record);
        last = d.get();
    }
    // Null if the levels were raised between the two passes.
    if (last) last->take(std::move(record));
}

}  // namespace kv::log
