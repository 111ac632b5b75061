#pragma once
// Small logging framework: named loggers with a level threshold, lazy messages
// and destinations that receive every finished record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::log {

enum class Level : int { verbose = 0, debug, info, notice, warning, error, severe, alert, emergency, none };

/// "Verbose", "Debug", ... as the line layout and the menus show them.
std::string_view levelName(Level level);
std::optional<Level> levelFromName(std::string_view name);

struct Record {
    Level level = Level::info;
    std::chrono::system_clock::time_point date;
    std::string loggerId;
    std::string threadName;
    std::string fileName;   // source file name without folder and extension
    int line = 0;
    std::string functionName;
    std::string message;
};

/// A record as the logger has it, before anything is copied; the views last for the call only.
struct RecordView {
    Level level = Level::info;
    std::chrono::system_clock::time_point date;
    std::string_view loggerId;
    std::string_view threadName;
    std::string_view fileName;
    int line = 0;
    std::string_view functionName;
    std::string_view message;
};

/// "<date> [<Level>] [<logger>] [<thread>] [<file>:<line>] <function> > <message>"
std::string formatLine(const Record& record);
/// Local time as "yyyy-MM-dd HH:mm:ss.SSS".
std::string formatDate(std::chrono::system_clock::time_point date);

/// Name of the calling thread: "main" on the process's main thread.
std::string currentThreadName();
/// Names the calling thread in log lines.
void setCurrentThreadName(std::string name);

/// Strips folders and the extension: "/a/b/Rules.cpp" -> "Rules".
std::string_view sourceFileName(std::string_view path);

class Destination {
public:
    virtual ~Destination() = default;
    virtual void receive(const Record& record) = 0;
    /// A record no other destination reads after this one: it may be taken apart.
    virtual void take(Record&& record) { receive(record); }
    /// Destinations that answer true get every record as a view (receiveView), and no Record
    /// is built for them.
    virtual bool readsViews() const { return false; }
    virtual void receiveView(const RecordView&) {}
    void setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
    Level level() const { return level_.load(std::memory_order_relaxed); }

private:
    std::atomic<Level> level_{Level::verbose};
};

/// Calls a function for every record; the function must be thread-safe.
class CallbackDestination final : public Destination {
public:
    explicit CallbackDestination(std::function<void(const Record&)> fn) : fn_(std::move(fn)) {}
    void receive(const Record& record) override { fn_(record); }

private:
    std::function<void(const Record&)> fn_;
};

/// While one lives on a thread, file destinations (held by shared_ptr) that this thread writes
/// to flush once when the outermost one ends, not after every line: a burst of records costs
/// one write to the file.
class FlushBatch {
public:
    FlushBatch();
    ~FlushBatch();
    FlushBatch(const FlushBatch&) = delete;
    FlushBatch& operator=(const FlushBatch&) = delete;
};

/// Made on a thread that runs an event loop, around its run(): while it lives, destinations may
/// keep that thread's records until the loop's current turn ends (atTurnEnd) and hand them on
/// in one piece. `post` queues a function on the loop behind the handlers it already has; the
/// loop is run by this thread only. What is still kept when this ends is handed on then.
class LoopTurns {
public:
    using Post = std::function<void(std::function<void()>)>;
    explicit LoopTurns(Post post);
    ~LoopTurns();
    LoopTurns(const LoopTurns&) = delete;
    LoopTurns& operator=(const LoopTurns&) = delete;

    /// On a thread inside a LoopTurns: `work` runs on this thread when the current turn ends
    /// (or the LoopTurns does), and true; false elsewhere, and nothing is kept.
    static bool atTurnEnd(void (*work)());
    /// Whether the calling thread is inside a LoopTurns.
    static bool active();

    struct State;

private:
    std::unique_ptr<State> state_;
    State* outer_;
};

/// Appends formatted lines to a file; rotates it when it reaches a size or an age,
/// keeping at most `maxArchives` older files named "<file>.1" (newest) to "<file>.N".
class FileDestination final : public Destination, public std::enable_shared_from_this<FileDestination> {
public:
    struct Options {
        std::uintmax_t maxFileSize = 1073741824;
        std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
        unsigned maxArchives = 3;
        /// Written before the first line when the destination opens a file that already
        /// has content (not after a rotation).
        std::string appendMarker;
        /// Permissions of a file the destination creates.
        unsigned fileMode = 0644;
        /// Written before every line.
        std::string linePrefix;
    };
    FileDestination(std::filesystem::path path, Options options);
    explicit FileDestination(std::filesystem::path path) : FileDestination(std::move(path), Options{}) {}
    ~FileDestination() override;
    FileDestination(const FileDestination&) = delete;
    FileDestination& operator=(const FileDestination&) = delete;

    void receive(const Record& record) override;
    /// Writes out what the file's buffer holds.
    void flush();
    const std::filesystem::path& path() const { return path_; }
    /// Clock for the age check; tests replace it.
    void setClock(std::function<std::chrono::system_clock::time_point()> clock);

private:
    void openLocked();
    void rotateLocked();

    std::filesystem::path path_;
    Options options_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
    std::chrono::system_clock::time_point openedAt_;
    bool openedBefore_ = false;
    std::function<std::chrono::system_clock::time_point()> clock_;
};

class Logger {
public:
    explicit Logger(std::string identifier, Level level = Level::info);

    /// The process-wide logger with this identifier, created on first use.
    static Logger& named(std::string_view identifier);

    const std::string& identifier() const { return identifier_; }
    void setLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
    Level level() const { return level_.load(std::memory_order_relaxed); }
    bool isEnabled(Level level) const {
        return level != Level::none && level >= level_.load(std::memory_order_relaxed);
    }
    /// Enabled, and some destination may take it: a record nobody reads is not even formatted.
    bool emits(Level level) const { return isEnabled(level) && hasDestinations_.load(std::memory_order_relaxed); }

    void addDestination(std::shared_ptr<Destination> destination);
    void removeDestination(const std::shared_ptr<Destination>& destination);
    void removeAllDestinations();

    /// Builds the record and hands it to every destination whose level allows it.
    void write(Level level, std::string message, std::string_view function, std::string_view file, int line);

    /// Lazy form: `make` runs only when the level is enabled.
    template <class Make>
    void log(Level level, Make&& make, std::string_view function, std::string_view file, int line) {
        if (emits(level)) write(level, std::string(make()), function, file, line);
    }

private:
    std::string identifier_;
    std::atomic<Level> level_;
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::shared_ptr<Destination>>> destinations_;
    std::atomic<bool> hasDestinations_{false};  // destinations_ is not empty
};

}  // namespace kv::log

// The message expression is evaluated only when the level is enabled and a destination may
// take the record.
#define KV_LOG_FN(logger, lvl, function, ...)                                                      \
    do {                                                                                           \
        auto& kv_log_target_ = (logger);                                                           \
        if (kv_log_target_.emits(lvl))                                                             \
            kv_log_target_.write((lvl), std::string(__VA_ARGS__), (function), __FILE__, __LINE__); \
    } while (0)
#define KV_LOG(logger, lvl, ...) KV_LOG_FN(logger, lvl, __func__, __VA_ARGS__)
#define KV_VERBOSE(logger, ...) KV_LOG(logger, ::kv::log::Level::verbose, __VA_ARGS__)
#define KV_DEBUG(logger, ...) KV_LOG(logger, ::kv::log::Level::debug, __VA_ARGS__)
#define KV_INFO(logger, ...) KV_LOG(logger, ::kv::log::Level::info, __VA_ARGS__)
#define KV_NOTICE(logger, ...) KV_LOG(logger, ::kv::log::Level::notice, __VA_ARGS__)
#define KV_WARNING(logger, ...) KV_LOG(logger, ::kv::log::Level::warning, __VA_ARGS__)
#define KV_ERROR(logger, ...) KV_LOG(logger, ::kv::log::Level::error, __VA_ARGS__)
#define KV_SEVERE(logger, ...) KV_LOG(logger, ::kv::log::Level::severe, __VA_ARGS__)
