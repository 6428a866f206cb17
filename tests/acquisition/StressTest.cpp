// Runtime threads read, drain and write while the driver starts and stops again
// and again with toggling inputs and a card that comes and goes. Under the
// thread sanitizer this is the race check; everywhere it checks that within one
// start every record reaches the runtime once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include "BoardDriverFixture.h"

namespace {

// The inputs of boardConfig().
constexpr int kInputs[] = {tags::In0, tags::In1, tags::In2, tags::Card2};
constexpr int kInputTags = 4;
constexpr int kConsumers = 2;

// Per tag, what its one consumer has seen in the current start.
struct TagHistory {
    int generation = -1;
    bool any = false;
    ExternTagData last{};
};

bool isInput(int index) { return std::find(std::begin(kInputs), std::end(kInputs), index) != std::end(kInputs); }

bool sameRecord(const ExternTagData& a, const ExternTagData& b) {
    return a.value == b.value && a.quality == b.quality && a.timestamp == b.timestamp;
}

class StressTest : public BoardDriverTest {
protected:
    std::atomic<bool> done{false};
    std::atomic<int> generation{0};
    std::atomic<int64_t> generationStart{0};  // wall-clock ms just before the start
    std::atomic<long> faults{0};
    std::atomic<long> delivered{0};
    std::atomic<long> consumerPasses[kConsumers]{};

    void fault(const char* what, const ExternTagData& last = {}, const ExternTagData& record = {}) {
        if (faults.fetch_add(1) < 10)
            ADD_FAILURE() << what << ": last (" << last.value << ", " << int(last.quality) << ", " << last.timestamp
                          << ") then (" << record.value << ", " << int(record.quality) << ", " << record.timestamp
                          << ")";
    }

    // Checks one batch of a tag against what came before it in the same start.
    void check(TagHistory& history, const std::vector<ExternTagData>& batch, int genBefore, int genAfter) {
        if (genBefore != genAfter || history.generation != genBefore) {
            // A batch taken across a restart belongs to neither start for sure.
            history = TagHistory{};
            history.generation = genBefore == genAfter ? genAfter : -1;
            if (history.generation < 0) return;
        }
        for (const ExternTagData& record : batch) {
            // Until the new start has loaded, a tag without news still answers
            // with the last start's state.
            if (record.timestamp < generationStart.load()) continue;
            // The answer without news is the current state: the last record.
            if (batch.size() == 1 && history.any && sameRecord(record, history.last)) continue;
            if (history.any) {
                if (record.timestamp < history.last.timestamp) fault("records out of order", history.last, record);
                if (record.value == history.last.value && record.quality == history.last.quality)
                    fault("a record was repeated or one was lost", history.last, record);
            }
            if (record.value != 0.0 && record.value != 1.0) fault("input value is neither 0 nor 1");
            history.any = true;
            history.last = record;
        }
        delivered.fetch_add(static_cast<long>(batch.size()));
    }

    void consume(int consumer) {
        std::array<TagHistory, kInputTags> histories;
        std::vector<ExternTagData> batch;
        while (!done.load()) {
            for (int input = consumer; input < kInputTags; input += kConsumers) {
                const int index = kInputs[input];
                int before = generation.load();
                int result = driver.readTagBuffer(index, batch);
                int after = generation.load();
                if (result < 0) continue;  // not loaded yet
                if (result != static_cast<int>(batch.size())) fault("result differs from records delivered");
                check(histories[input], batch, before, after);
            }
            consumerPasses[consumer].fetch_add(1);
        }
    }

    void readAll() {
        while (!done.load()) {
            for (int index = -1; index <= 7; ++index) {
                ExternTagData record;
                int result = driver.readTag(index, &record);
                if (result == 0 && isInput(index)) {
                    if (record.quality != 0 && record.quality != 64) fault("quality out of range");
                    if (record.timestamp <= 0) fault("timestamp not set");
                }
                (void)DigitalInputOutput_TagRead(index);
            }
        }
    }

    void writeOutputs(int index) {
        for (int n = 0; !done.load(); ++n) {
            ExternTagData record{static_cast<double>(n % 2), 0, 0};
            driver.writeTag(index, &record);
        }
    }

    void toggleInputs() {
        std::mt19937 random(42);
        const int lines[][2] = {{4, 0}, {4, 1}, {4, 3}, {5, 0}};
        for (int n = 0; !done.load(); ++n) {
            const int* line = lines[random() % 4];
            board.setInput(line[0], line[1], static_cast<int>(random() % 2));
            if (n % 150 == 50) board.pull(5);
            if (n % 150 == 120) board.putBack(5);
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
    }

    // After a stop nothing produces; once every consumer has been round its
    // tags again, whatever follows belongs to the next start.
    void waitForConsumersToCatchUp() {
        long seen[kConsumers];
        for (int c = 0; c < kConsumers; ++c) seen[c] = consumerPasses[c].load();
        for (int c = 0; c < kConsumers; ++c)
            ASSERT_TRUE(eventually([&] { return consumerPasses[c].load() > seen[c] + 1; }));
    }
};

TEST_F(StressTest, RuntimeThreadsDuringRepeatedStartsAndPulls) {
    std::string path = scratch.write("config.xml", boardConfig().xml());
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) threads.emplace_back([this, c] { consume(c); });
    threads.emplace_back([this] { readAll(); });
    threads.emplace_back([this] { readAll(); });
    threads.emplace_back([this] { writeOutputs(tags::OutX); });
    threads.emplace_back([this] { writeOutputs(tags::Relay); });
    threads.emplace_back([this] { toggleInputs(); });

    std::mt19937 random(7);
    generationStart = pbsgetTime();
    for (int round = 0; round < 6; ++round) {
        driver.start(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 250));
        driver.stop();
        waitForConsumersToCatchUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next start is stamped later
        generationStart = pbsgetTime();
        generation.fetch_add(1);
    }
    done = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(log.count("IOCTL FAILED for /dev/gpiochip4"), 0u);  // every start got its lines back
    EXPECT_EQ(log.count("[GPIO_INIT] SUCCESS interface=1_0"), 6u);
}

}  // namespace
