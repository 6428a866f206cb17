// The driver under load for a fixed time: an input toggled as fast as the
// driver follows it, a card pulled and put back, outputs written from several
// threads, readers on every tag, and a restart of a different kind every few
// seconds. Within each start every change must reach the runtime exactly once
// and in order; at the end nothing may be left over: no descriptor, no thread,
// no memory.
//
//   DIDO_SOAK_SECONDS=600 ./soak_tests     a long run (default 20 s)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "DriverThreads.h"
#include "KorvelLoggerSink.h"
#include "PluginFixture.h"
#include "ProcessFigures.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kEpoch = 4s;

int soakSeconds() {
    const char* text = std::getenv("DIDO_SOAK_SECONDS");
    int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 20;
}

// One input card (1_0) with the toggled input, one (1_1) that is pulled, an
// expander output and three on-board outputs, each written by its own thread.
Config soakConfig() {
    return Config()
        .card("DI1", 1, 0)
        .card("DI2", 1, 1)
        .card("DOX", 1, 2)
        .card("DO", -1, -2)
        .input("Toggled", 0, "DI1")  // 0
        .input("Still", 1, "DI1")    // 1
        .input("Pulled", 0, "DI2")   // 2
        .output("OutX", 2, "DOX")    // 3
        .output("Relay5", 5, "DO")   // 4
        .output("Relay6", 6, "DO")   // 5
        .output("Relay7", 7, "DO");  // 6
}
constexpr int kToggled = 0, kStill = 1, kPulled = 2, kTagCount = 7;
struct Output {
    int tag, chip, line;
    bool inverted;
};
constexpr Output kOutputs[] = {{.tag = 3, .chip = 6, .line = 2, .inverted = true},
                               {.tag = 4, .chip = 0, .line = 5, .inverted = false},
                               {.tag = 5, .chip = 0, .line = 6, .inverted = false},
                               {.tag = 6, .chip = 0, .line = 7, .inverted = false}};

// Counts the card messages and keeps every other warning or error; stores
// nothing else, so that the log does not grow with the run.
class SoakLog {
public:
    SoakLog() {
        KorvelLogger::setSink([this](KorvelLogger::Level level, const std::string&, const std::string& message) {
            std::lock_guard<std::mutex> guard(mutex_);
            if (message == "[DI_CARD_REMOVED] I2CBus=1 ID=1")
                ++removed_;
            else if (message == "[DI_CARD_RECOVERED] I2CBus=1 ID=1")
                ++recovered_;
            else if (level >= KorvelLogger::LEVEL_WARN && unexpected_.size() < 10)
                unexpected_.push_back(message);
            changed_.notify_all();
        });
    }
    ~SoakLog() { KorvelLogger::setSink(nullptr); }
    bool waitRemoved(long count) { return waitFor(removed_, count); }
    bool waitRecovered(long count) { return waitFor(recovered_, count); }
    std::vector<std::string> unexpected() {
        std::lock_guard<std::mutex> guard(mutex_);
        return unexpected_;
    }

private:
    bool waitFor(long& counter, long count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return counter >= count; });
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    long removed_ = 0, recovered_ = 0;
    std::vector<std::string> unexpected_;
};

struct Figures {
    long epochs = 0, changes = 0, inputRecords = 0, qualityRecords = 0, pulls = 0, writes = 0, reads = 0;
};

class SoakTest : public ::testing::Test {
protected:
    vboard::TestBoard board;
    SoakLog log;
    std::string config = writeFile(board.dir(), "soak.xml", soakConfig().xml());
    IDDriver* driver = nullptr;
    Figures figures;
    std::map<int, ExternTagData> lastSeen;
    int64_t startedAt = 0;

    void SetUp() override {
        board.addChip(0, "pinctrl", 32);
        board.addChip(4, "1-0020", 16);
        board.addChip(5, "1-0021", 16);
        board.addChip(6, "1-0022", 16);
        driver = plugin().create();
    }
    void TearDown() override {
        if (driver) plugin().destroy(driver);
    }

    ExternTagData read(int index) {
        ExternTagData record{};
        driver->readTag(index, &record);
        return record;
    }
    // The records delivered since the last call; a drain without news answers
    // with the current state, the record seen last.
    void takeNews(int index, std::vector<ExternTagData>& into) {
        std::vector<ExternTagData> records;
        driver->readTagBuffer(index, records);
        auto last = lastSeen.find(index);
        if (records.size() == 1 && last != lastSeen.end() && records[0].value == last->second.value &&
            records[0].quality == last->second.quality && records[0].timestamp == last->second.timestamp)
            return;
        if (!records.empty()) lastSeen[index] = records.back();
        into.insert(into.end(), records.begin(), records.end());
    }

    // A different way back to a fresh start each time.
    void startAgain(int epoch) {
        switch (epoch % 4) {
            case 0: driver->stop(); break;
            case 1: driver->restart(); break;
            case 2: plugin().resetDriver(driver); break;
            default:
                plugin().destroy(driver);
                driver = plugin().create();
                break;
        }
        startSettled();
    }
    void startSettled() {
        startedAt =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        driver->start(config);
        ASSERT_TRUE(eventually([&] {
            for (int index : {kToggled, kStill, kPulled}) {
                ExternTagData record{};
                if (driver->readTag(index, &record) != 0 || record.quality != 0 || record.timestamp < startedAt)
                    return false;
            }
            return true;
        }));
        lastSeen.clear();
        std::vector<ExternTagData> ignored;
        for (int index : {kToggled, kStill, kPulled}) takeNews(index, ignored);
    }

    void runEpoch(std::chrono::steady_clock::duration length);
};

void SoakTest::runEpoch(std::chrono::steady_clock::duration length) {
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::vector<int> toggledValues;  // what the toggled tag was driven to, in order
    long pulls = 0;
    std::atomic<long> writes{0}, reads{0};
    std::vector<ExternTagData> toggledRecords, pulledRecords, stillRecords;

    // Each level is held until the driver has seen it, so that every change is
    // one the driver must record.
    std::thread toggler([&] {
        int value = static_cast<int>(read(kToggled).value);
        while (!done.load()) {
            value = 1 - value;
            board.setInput(4, 0, value ? 0 : 1);
            if (!eventually([&] { return read(kToggled).value == value; })) {
                failed.store(true);
                return;
            }
            toggledValues.push_back(value);
        }
    });
    std::thread puller([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(150ms);
            board.pull(5);
            bool away = log.waitRemoved(figures.pulls + pulls + 1);
            board.putBack(5);
            if (!away || !log.waitRecovered(figures.pulls + pulls + 1)) {
                failed.store(true);
                return;
            }
            ++pulls;
        }
    });
    std::vector<std::thread> writers;
    for (const Output& output : kOutputs) {
        writers.emplace_back([&, output] {
            for (int value = 1; !done.load(); value = 1 - value) {
                ExternTagData record{static_cast<double>(value), 0, 0};
                driver->writeTag(output.tag, &record);
                ++writes;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            for (int index = 0; index < kTagCount; ++index) {
                ExternTagData record{};
                if (driver->readTag(index, &record) != 0) failed.store(true);
                if (index <= kPulled &&
                    (record.value < 0 || record.value > 1 || (record.quality != 0 && record.quality != 64)))
                    failed.store(true);
                plugin().tagRead(index);
                ++reads;
            }
            std::this_thread::sleep_for(100us);
        }
    });
    std::thread consumer([&] {
        while (!done.load()) {
            takeNews(kToggled, toggledRecords);
            takeNews(kPulled, pulledRecords);
            takeNews(kStill, stillRecords);
            std::this_thread::sleep_for(15ms);
        }
    });

    std::this_thread::sleep_for(length);
    done.store(true);
    toggler.join();
    puller.join();
    for (std::thread& writer : writers) writer.join();
    reader.join();
    consumer.join();
    ASSERT_FALSE(failed.load()) << "a helper thread gave up";

    // A record is appended just after its tag shows the change: wait for the
    // last ones, then make sure nothing more comes.
    const size_t expectedPulled = 2 * static_cast<size_t>(pulls);
    ASSERT_TRUE(eventually([&] {
        takeNews(kToggled, toggledRecords);
        takeNews(kPulled, pulledRecords);
        return toggledRecords.size() >= toggledValues.size() && pulledRecords.size() >= expectedPulled;
    }));
    std::this_thread::sleep_for(50ms);
    takeNews(kToggled, toggledRecords);
    takeNews(kPulled, pulledRecords);
    takeNews(kStill, stillRecords);

    ASSERT_EQ(toggledRecords.size(), toggledValues.size());
    for (size_t i = 0; i < toggledRecords.size(); ++i) {
        ASSERT_EQ(toggledRecords[i].value, toggledValues[i]) << "change " << i;
        ASSERT_EQ(toggledRecords[i].quality, 0) << "change " << i;
        if (i > 0) {
            ASSERT_LE(toggledRecords[i - 1].timestamp, toggledRecords[i].timestamp);
        }
    }
    ASSERT_EQ(pulledRecords.size(), expectedPulled);
    for (size_t i = 0; i < pulledRecords.size(); ++i) {
        ASSERT_EQ(pulledRecords[i].value, 0) << "record " << i;
        ASSERT_EQ(pulledRecords[i].quality, i % 2 == 0 ? 64 : 0) << "record " << i;
        if (i > 0) {
            ASSERT_LE(pulledRecords[i - 1].timestamp, pulledRecords[i].timestamp);
        }
    }
    EXPECT_TRUE(stillRecords.empty());

    // The last writes reached their lines.
    for (const Output& output : kOutputs) {
        for (int value : {1, 0}) {
            plugin().tagWrite(output.tag, value);
            ASSERT_EQ(board.level(output.chip, output.line), output.inverted ? 1 - value : value);
        }
    }

    figures.epochs += 1;
    figures.changes += static_cast<long>(toggledValues.size());
    figures.inputRecords += static_cast<long>(toggledRecords.size());
    figures.qualityRecords += static_cast<long>(pulledRecords.size());
    figures.pulls += pulls;
    figures.writes += writes.load();
    figures.reads += reads.load();
}

TEST_F(SoakTest, NothingLostNothingLeftOver) {
    const int seconds = soakSeconds();
    const int epochs = std::max(1, seconds / static_cast<int>(kEpoch.count()));
    // A first start and stop, so that what is made once per process (the
    // logger, the board's view, the queue vectors) is there before the count.
    startSettled();
    driver->stop();
    const ProcessFigures before = ProcessFigures::now();

    auto began = std::chrono::steady_clock::now();
    ProcessFigures afterFirst{};
    for (int epoch = 0; epoch < epochs; ++epoch) {
        SCOPED_TRACE("epoch " + std::to_string(epoch));
        startAgain(epoch);
        if (HasFatalFailure()) return;
        runEpoch(kEpoch);
        if (HasFatalFailure()) return;
        if (epoch == 0) afterFirst = ProcessFigures::now();
    }
    driver->stop();
    auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);

    EXPECT_EQ(log.unexpected(), std::vector<std::string>{});
    // The process's other threads come and go with the sanitizers and the
    // captures; the driver's own must all be gone.
    EXPECT_TRUE(eventually([&] { return driverThreadCount() == 0; })) << driverThreadCount() << " driver threads left";
    const ProcessFigures after = ProcessFigures::now();
    EXPECT_EQ(after.descriptors, before.descriptors);
    // Memory is flat once the first start under load has grown what it needs.
    const long heapGrowth = static_cast<long>(after.heapBytes) - static_cast<long>(afterFirst.heapBytes);
    const long residentGrowth = static_cast<long>(after.residentBytes) - static_cast<long>(afterFirst.residentBytes);
    EXPECT_LT(heapGrowth, 1L << 20);
    EXPECT_LT(residentGrowth, 64L << 20);

    std::printf(
        "soak: %lds, %ld starts, %ld input changes delivered once in order (%ld records), "
        "%ld card pulls (%ld quality records), %ld output writes, %ld tag reads; "
        "descriptors %zu -> %zu, threads %zu -> %zu, heap %+ld bytes, resident %+ld KiB after the first start\n",
        static_cast<long>(ran.count()), figures.epochs, figures.changes, figures.inputRecords, figures.pulls,
        figures.qualityRecords, figures.writes, figures.reads, before.descriptors, after.descriptors, before.threads,
        after.threads, heapGrowth, residentGrowth / 1024);
    RecordProperty("input_changes", std::to_string(figures.changes));
    RecordProperty("records_checked", std::to_string(figures.inputRecords + figures.qualityRecords));
}

}  // namespace
