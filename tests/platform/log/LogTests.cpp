/*
 * Checks the logging layer from single records up to files and event-loop turns. The first tests
 * send lines through a Logger into a LogCapture or a view-reading destination and compare what
 * arrives, counting how often the message is really built. The file tests write to a temporary
 * folder and read the files back through streams of their own, with a clock the test moves by hand
 * where age matters. The last test replaces the loop with a plain vector of posted functions, so
 * it decides when a turn ends and on which thread.
 */
#include "platform/log/Log.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

using namespace kv::log;

TEST(Log, LineLayoutAndLevelNames) {
    Record r{Level::warning, std::chrono::system_clock::now(), "extension", "main", "Rules", 42, "match", "hello"};
    std::string line = formatLine(r);
    // The record carries the current time, so the pattern fixes only the shape of the date, while
    // level, logger, thread, file, line and function must match literally.
    std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Warning\] \[extension\] \[main\] \[Rules:42\] match > hello$)");
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    const std::pair<Level, const char*> names[] = {
        {Level::verbose, "Verbose"}, {Level::debug, "Debug"},   {Level::info, "Info"},
        {Level::notice, "Notice"},   {Level::warning, "Warning"}, {Level::error, "Error"},
        {Level::severe, "Severe"},   {Level::alert, "Alert"},   {Level::emergency, "Emergency"}};
    for (auto [level, name] : names) {
        EXPECT_EQ(levelName(level), name);
        EXPECT_EQ(levelFromName(name), level);
    }
}

TEST(Log, ThresholdSkipsMessageConstruction) {
    Logger logger("t", Level::debug);
    kv::testing::LogCapture cap(logger);
    int built = 0;
    // The macros get the call itself as their argument, so the counter shows whether they
    // evaluated it: verbose is below the debug threshold and leaves it at 0, debug and error bring
    // it to 2.
    auto make = [&] { ++built; return std::string("x"); };
    KV_VERBOSE(logger, make());
    EXPECT_EQ(built, 0);
    KV_DEBUG(logger, make());
    KV_ERROR(logger, make());
    EXPECT_EQ(built, 2);
    ASSERT_EQ(cap.records().size(), 2u);
    const Record rec = cap.records().front();
    EXPECT_EQ(rec.loggerId, "t");
    EXPECT_EQ(rec.fileName, "LogTests");
    // GoogleTest puts the body of a TEST into a method called TestBody, which is the enclosing
    // function here.
    EXPECT_EQ(rec.functionName, "TestBody");
    EXPECT_EQ(rec.threadName, "main");
    // Joined before the check, so the worker's record is already the last one captured.
    std::thread([&] { KV_INFO(logger, "from worker"); }).join();
    EXPECT_NE(cap.records().back().threadName, "main");
}

// A record that no destination would take is not even built; it is once one is added, and
// not again once the last is gone.
TEST(Log, NoDestinationSkipsMessageConstruction) {
    Logger logger("t", Level::debug);
    int built = 0;
    auto make = [&] {
        ++built;
        return std::string("x");
    };
    KV_INFO(logger, make());
    // Passes the callable instead of its result, so log() itself, not just the macro, has to leave
    // it uncalled.
    logger.log(Level::info, make, "f", "file", 1);
    EXPECT_EQ(built, 0);
    {
        kv::testing::LogCapture cap(logger);
        KV_INFO(logger, make());
        EXPECT_EQ(built, 1);
        EXPECT_EQ(cap.records().size(), 1u);
    }
    KV_INFO(logger, make());
    EXPECT_EQ(built, 1);
}

// A destination that reads views gets the same record as one that reads records, each only
// from its own level up.
TEST(Log, ViewReadersAndRecordReadersGetTheSameRecord) {
    struct Views final : Destination {
        void receive(const Record&) override { ADD_FAILURE() << "a view reader got a Record"; }
        bool readsViews() const override { return true; }
        void receiveView(const RecordView& v) override {
            // Copies the view's fields into strings, so the comparison after the call does not
            // depend on storage the view only points to.
            seen.push_back(Record{v.level, v.date, std::string(v.loggerId), std::string(v.threadName),
                                  std::string(v.fileName), v.line, std::string(v.functionName),
                                  std::string(v.message)});
        }
        std::vector<Record> seen;
    };
    Logger logger("t", Level::debug);
    kv::testing::LogCapture cap(logger);
    auto views = std::make_shared<Views>();
    // The debug line is below this level, so the capture ends with two records and the view reader
    // with one; the last captured record is the one to compare.
    views->setLevel(Level::info);
    logger.addDestination(views);
    KV_DEBUG(logger, "only records");
    KV_LOG_FN(logger, Level::error, "run()", "both");
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(views->seen.size(), 1u);
    const Record& a = records.back();
    const Record& b = views->seen.front();
    // Compares the date too, so both destinations must be given the one time taken for the line.
    EXPECT_EQ(std::tie(a.level, a.date, a.loggerId, a.threadName, a.fileName, a.line, a.functionName, a.message),
              std::tie(b.level, b.date, b.loggerId, b.threadName, b.fileName, b.line, b.functionName, b.message));
    EXPECT_EQ(b.fileName, "LogTests");
    EXPECT_EQ(b.functionName, "run()");
    EXPECT_EQ(b.message, "both");
}

TEST(Log, FileDestinationRotatesBySizeAndAgeKeepingBoundedArchives) {
    kv::testing::TempDir base("kvlog");
    const auto dir = base / "logs";
    auto now = std::chrono::system_clock::now();
    // The limits are 200 bytes, one hour and two archives. In the layout checked above, a line
    // here takes more than 67 and fewer than 100 bytes, so two fit in a file and twelve lines need
    // about six files, of which three remain.
    auto file = std::make_shared<FileDestination>(dir / "app.log", FileDestination::Options{200, std::chrono::hours(1), 2});
    // The clock reads the local variable by reference, so the file ages only when the test changes
    // it.
    file->setClock([&] { return now; });
    Logger logger("app", Level::verbose);
    logger.addDestination(file);
    for (int i = 0; i < 12; ++i) KV_INFO(logger, "message number " + std::to_string(i));
    EXPECT_TRUE(std::filesystem::exists(dir / "app.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "app.log.1"));
    EXPECT_TRUE(std::filesystem::exists(dir / "app.log.2"));
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log.3"));
    // Holds for the archives as well, so the rotation must come before the line that would pass
    // the limit, not after it.
    for (auto name : {"app.log", "app.log.1", "app.log.2"}) EXPECT_LE(std::filesystem::file_size(dir / name), 200u);
    {
        std::ifstream in(dir / "app.log");
        std::string last, line;
        while (std::getline(in, line)) last = line;
        EXPECT_NE(last.find("message number 11"), std::string::npos);
    }
    // Age: a small file rotates once it is older than the limit.
    auto lines = [&] {
        std::ifstream in(dir / "app.log");
        std::string text(std::istreambuf_iterator<char>(in), {});
        return std::count(text.begin(), text.end(), '\n');
    };
    now += std::chrono::hours(2);
    KV_INFO(logger, "a");  // rotates by age: the file holds only this line
    EXPECT_EQ(lines(), 1);
    KV_INFO(logger, "b");  // young and small: appended
    EXPECT_EQ(lines(), 2);
}

// Inside a flush batch lines wait in the file's buffer until the outermost batch ends; a
// destination that no shared_ptr holds, and every line outside a batch, is flushed at once.
TEST(Log, FlushBatchWritesLinesOutWhenTheOutermostBatchEnds) {
    kv::testing::TempDir base("kvlog-batch");
    const auto dir = base / "logs";
    auto shared = std::make_shared<FileDestination>(dir / "shared.log");
    FileDestination plain(dir / "plain.log");
    Logger logger("app", Level::verbose);
    logger.addDestination(shared);
    // The deleter does nothing because the object lives on the stack and the logger must not free
    // it.
    logger.addDestination(std::shared_ptr<Destination>(static_cast<Destination*>(&plain), [](Destination*) {}));
    // Reads the file through a separate stream, so lines still in the destination's buffer are not
    // counted.
    auto lines = [&](const char* name) {
        std::ifstream in(dir / name);
        std::string text(std::istreambuf_iterator<char>(in), {});
        return std::count(text.begin(), text.end(), '\n');
    };

    KV_INFO(logger, "before");
    EXPECT_EQ(lines("shared.log"), 1);
    {
        FlushBatch outer;
        {
            FlushBatch inner;
            KV_INFO(logger, "one");
            KV_INFO(logger, "two");
        }
        EXPECT_EQ(lines("shared.log"), 1) << "an inner batch does not flush";
        EXPECT_EQ(lines("plain.log"), 3) << "not held by a shared_ptr: flushed per line";
    }
    EXPECT_EQ(lines("shared.log"), 3);
    std::thread other([&] {
        FlushBatch elsewhere;
        KV_INFO(logger, "other thread");
    });
    other.join();
    EXPECT_EQ(lines("shared.log"), 4) << "a batch ending on its thread flushes what it wrote";
    KV_INFO(logger, "after");
    EXPECT_EQ(lines("shared.log"), 5);
    logger.removeAllDestinations();
}

namespace {
int turnEnds = 0;
bool registerAgain = false;
void countTurnEnd() {
    ++turnEnds;
    // Clears the flag before registering, so the work comes back for one more turn and not for
    // ever.
    if (std::exchange(registerAgain, false)) LoopTurns::atTurnEnd(&countTurnEnd);
}
}  // namespace

TEST(Log, LoopTurnsRunTheirWorkOnceWhenTheTurnEnds) {
    turnEnds = 0;
    EXPECT_FALSE(LoopTurns::atTurnEnd(&countTurnEnd));  // no loop on this thread
    // Declared outside the block so that functions queued by the LoopTurns can still be run after
    // it has ended.
    std::vector<std::function<void()>> posted;
    auto runPosted = [&] {
        // Takes the queue out first: a function may post another while it runs, which would
        // otherwise grow the vector being walked. The new one waits for the next call.
        auto now = std::move(posted);
        posted.clear();
        for (auto& f : now) f();
    };
    {
        LoopTurns turns([&](std::function<void()> f) { posted.push_back(std::move(f)); });
        EXPECT_TRUE(LoopTurns::atTurnEnd(&countTurnEnd));
        EXPECT_TRUE(LoopTurns::atTurnEnd(&countTurnEnd));
        // Two registrations of the same function lead to one posted turn end and, below, to one
        // run.
        EXPECT_EQ(posted.size(), 1u);
        EXPECT_EQ(turnEnds, 0);
        // Work that registers again at the end of a turn runs at the end of the next.
        registerAgain = true;
        runPosted();
        EXPECT_EQ(turnEnds, 1);
        ASSERT_EQ(posted.size(), 1u);
        // Run by another thread the turn's end does nothing; the LoopTurns' end runs it.
        std::thread([&] { runPosted(); }).join();
        EXPECT_EQ(turnEnds, 1);
        // The registration from the previous turn is still waiting, so this one adds nothing: the
        // count goes from 1 to 2 when the block ends, not to 3.
        LoopTurns::atTurnEnd(&countTurnEnd);
    }
    EXPECT_EQ(turnEnds, 2);
    EXPECT_FALSE(LoopTurns::atTurnEnd(&countTurnEnd));
    runPosted();  // queued turn ends of a LoopTurns that has ended
    EXPECT_EQ(turnEnds, 2);
}
