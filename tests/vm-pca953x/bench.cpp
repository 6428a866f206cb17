// Bus measurements on the kernel's expander driver, printed as
// "FIGURE label: value" lines (the tier collects them; bench.sh makes one
// table of several boots): transfers per poll pass, per health probe and per
// second with eight idle cards in the poll and the event mode; pass wall time
// at 100 kHz and 400 kHz bus time and with a card that NAKs or times out; the
// cycle the scan thread achieves, the bus time per pass and change -> readTag
// at both clocks, with eight cards on bus 1 and with sixteen, eight on each
// bus (bus time slept), also with the two buses read side by side
// (ParallelBuses); the pass over sixteen cards with and without it; an output
// write's time until the output register has changed, and writes per second,
// through gpioset and through held lines.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "acquisition/BusReaders.h"
#include "acquisition/ScanInternal.h"
#include "driver/DIDO_Driver.h"
#include "expander.h"
#include "gpio/Gpio.h"
#include "gpio/HeldOutputs.h"

namespace {

using Clock = std::chrono::steady_clock;

void figure(const char* format, ...) __attribute__((format(printf, 1, 2)));
void figure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::printf("FIGURE ");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
}

// Input cards of 16 lines each, the first eight on bus 1 and any further
// eight on bus 2, or (outputs) one output card; `drv`: further attributes of
// the Drv element (a line mode).
std::string configFile(bool outputs, const std::string& drv = "", int cards = 8) {
    Config config = Config().logLevel(0);
    if (!drv.empty()) config.drv(drv);
    if (outputs) {
        config.card("DO", 1, 4).output("Lamp", 3, "DO");
    } else {
        for (int n = 0; n < cards; ++n) config.card("C" + std::to_string(n), 1 + n / 8, n % 8);
        for (int n = 0; n < cards; ++n)
            for (int pin = 0; pin < 16; ++pin)
                config.input("C" + std::to_string(n) + "P" + std::to_string(pin), pin, "C" + std::to_string(n));
    }
    if (outputs) return config.write("/tmp/pca-bench-out.xml");
    return config.write(cards == 8 ? "/tmp/pca-bench-in.xml" : "/tmp/pca-bench-in" + std::to_string(cards) + ".xml");
}

// The row's leading words for a card count.
std::string cardsName(int cards, bool slept = false) {
    std::string name = std::to_string(cards) + (cards <= 8 ? " cards" : " cards, 8 per bus");
    return slept ? name + ", bus time slept" : name;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void setBusTime(unsigned hz, unsigned extraUs) {
    for (int bus = 1; bus <= 2; ++bus)
        for (const Expander& e : Expander::onBus(bus)) e.setBusTime(hz, extraUs);
}

// Bus 2's expanders bound to the expander driver (chips after bus 1's), or
// gone again; false when a chip did not appear.
bool setBus2Clients(bool exist) {
    bool ok = true;
    for (const Expander& e : Expander::onBus(2)) {
        e.setClient(exist);
        ok = ok && (e.number() >= 0) == exist;
    }
    return ok;
}

// Median wall time of one pass, and bus transfers per pass.
struct PassCost {
    double us;
    double transfers;
};

PassCost measurePass(const std::function<void()>& pass, int repetitions) {
    std::vector<double> times;
    const uint64_t before = busTransfers();
    for (int i = 0; i < repetitions; ++i) {
        const auto t0 = Clock::now();
        pass();
        times.push_back(microseconds(Clock::now() - t0));
    }
    return {median(times), static_cast<double>(busTransfers() - before) / repetitions};
}

// The passes alone, on the scan thread's own functions, driven from here.
void passRows() {
    loadDriverXML(configFile(false));
    replaceChangeQueues(tagCountNow());
    gpio_detect();
    const uint64_t beforeRequests = busTransfers();
    init_gpio_handles();
    figure("I2C transfers to request 8 cards of 16 inputs: %llu",
           static_cast<unsigned long long>(busTransfers() - beforeRequests));
    PolledCards cards = polledCards();
    uint8_t levels[128];
    auto poll = [&] { pollPass(cards, levels); };
    auto health = [&] { healthPass(); };
    measurePass(poll, 3);
    measurePass(health, 2);

    const PassCost idle = measurePass(poll, 50);
    figure("I2C transfers per poll pass, %zu idle cards: %.1f", cards.size(), idle.transfers);
    figure("I2C transfers per card read: %.1f", idle.transfers / cards.size());
    const PassCost probes = measurePass(health, 20);
    figure("I2C transfers per health probe: %.1f", probes.transfers / cards.size());
    figure("poll pass wall time, 8 cards, no bus time (us): %.0f", idle.us);
    const struct {
        const char* name;
        unsigned hz;
    } clocks[] = {{.name = "100 kHz", .hz = 100000}, {.name = "400 kHz", .hz = 400000}};
    for (const auto& clock : clocks) {
        setBusTime(clock.hz, 0);
        const PassCost cost = measurePass(poll, 20);
        figure("poll pass wall time, 8 cards, %s (us): %.0f", clock.name, cost.us);
    }

    // One card that does not answer, before its removal: the poll pass still
    // reads it. A NAK ends after the address byte; a time-out takes the
    // controller's 25 ms.
    setBusTime(400000, 0);
    const Expander failing(0x21);
    failing.setPresent(false, ENXIO);
    const PassCost nak = measurePass(poll, 20);
    figure("poll pass wall time, 400 kHz, one card NAKing (us): %.0f", nak.us);
    failing.setPresent(false, ETIMEDOUT);
    failing.setBusTime(400000, 25000);
    const PassCost timeout = measurePass(poll, 5);
    figure("poll pass wall time, 400 kHz, one card timing out, 25 ms per transfer (us): %.0f", timeout.us);
    for (int probe = 0; probe < 4; ++probe) health();
    const PassCost removed = measurePass(poll, 20);
    const PassCost removedHealth = measurePass(health, 3);
    figure("once removed, the card timing out, poll pass / health pass (us): %.0f / %.0f", removed.us,
           removedHealth.us);
    failing.setPresent(true);
    setBusTime(0, 0);
    release_gpio_handles();
}

void settle(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Sixteen cards, eight on each bus, with the scan thread's set-up on this
// thread: the poll pass as the scan thread makes it, and with ParallelBuses
// (bus 2 read on a reader thread while this thread reads bus 1). The passes of
// the two kinds alternate, so that a change of the host's load meets both.
void twoBusPassRows(bool slept) {
    const std::string group = cardsName(16, slept);
    const char* cardsText = group.c_str();
    loadDriverXML(configFile(false, "", 16));
    replaceChangeQueues(tagCountNow());
    gpio_detect();
    init_gpio_handles();
    PolledCards cards = polledCards();
    int opened[3] = {0, 0, 0};
    for (const PolledCard& polled : cards)
        if (polled.card->lineFd >= 1 && polled.card->i2cBus >= 1 && polled.card->i2cBus <= 2)
            ++opened[polled.card->i2cBus];
    if (cards.size() != 16 || opened[1] != 8 || opened[2] != 8) {
        figure("poll pass wall time, 16 cards, 8 per bus: NOT MEASURED, %d on bus 1 and %d on bus 2 of 16 cards opened",
               opened[1], opened[2]);
        release_gpio_handles();
        return;
    }
    uint8_t levels[kLevelArraySize];
    const struct {
        const char* name;
        unsigned hz;
    } clocks[] = {
        {.name = "no bus time", .hz = 0}, {.name = "100 kHz", .hz = 100000}, {.name = "400 kHz", .hz = 400000}};
    constexpr int kPasses = 60;
    {
        BusReaders readers(cards);
        for (const auto& clock : clocks) {
            setBusTime(clock.hz, 0);
            const PassCost scan = measurePass([&] { pollPass(cards, levels); }, 20);
            figure("poll pass wall time, %s, %s (us): %.0f", cardsText, clock.name, scan.us);
            const char* row = "poll pass / with ParallelBuses, median (us)";
            if (!readers.active()) {
                figure("%s, %s, %s: NOT MEASURED, no reader thread", cardsText, clock.name, row);
                continue;
            }
            std::vector<double> oneThread, perBus;
            const uint64_t before = busTransfers();
            for (int n = 0; n < kPasses; ++n) {
                auto t0 = Clock::now();
                pollPass(cards, levels);
                oneThread.push_back(microseconds(Clock::now() - t0));
                t0 = Clock::now();
                pollPassByBus(cards, readers, levels);
                perBus.push_back(microseconds(Clock::now() - t0));
            }
            // Every card read by each pass of both kinds: 2 transfers a card.
            const uint64_t transfers = busTransfers() - before, expected = 2u * 16u * 2u * kPasses;
            if (transfers != expected) {
                figure("%s, %s, %s: NOT MEASURED, %llu transfers instead of %llu", cardsText, clock.name, row,
                       static_cast<unsigned long long>(transfers), static_cast<unsigned long long>(expected));
                continue;
            }
            figure("%s, %s, %s: %.0f / %.0f (%.2fx) over %d passes each", cardsText, clock.name, row, median(oneThread),
                   median(perBus), median(perBus) / median(oneThread), kPasses);
        }
    }
    setBusTime(0, 0);
    release_gpio_handles();
}

// The scan thread as it runs, in the poll and the event mode: transfers and
// card reads per second with eight idle cards.
void scanThreadRows() {
    const struct {
        const char* name;
        unsigned hz;
        const char* drv;
    } runs[] = {
        {.name = "poll mode, no bus time", .hz = 0, .drv = ""},
        {.name = "poll mode, 100 kHz", .hz = 100000, .drv = ""},
        {.name = "poll mode, 400 kHz", .hz = 400000, .drv = ""},
        {.name = "event mode, no bus time", .hz = 0, .drv = "InputEvents=\"1\""},
        {.name = "event mode, 100 kHz", .hz = 100000, .drv = "InputEvents=\"1\""},
    };
    for (const auto& run : runs) {
        setBusTime(run.hz, 0);
        DIDO_Driver driver;
        if (driver.start(configFile(false, run.drv)) != 1) {
            figure("8 idle cards, %s, I2C transfers / card reads per second: NOT MEASURED, start failed", run.name);
            continue;
        }
        settle(std::chrono::milliseconds(1500));
        const uint64_t before = busTransfers();
        const auto t0 = Clock::now();
        settle(std::chrono::milliseconds(3000));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double perSecond = (busTransfers() - before) / seconds;
        figure("8 idle cards, %s, I2C transfers / card reads per second: %.0f / %.0f", run.name, perSecond,
               perSecond / 2);
        driver.stop();
    }
    setBusTime(0, 0);
}

// The observer's pause between two looks. It sleeps rather than spins: a
// spinning observer takes one of the guest's two CPUs, and the module spins
// each transfer's bus time on a CPU (a real controller's wait sleeps), so the
// scan thread and a bus reader would share the one left and no two buses
// could overlap. The pause is the looks' resolution, with the sleep's lateness.
void look() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// Pass starts seen on the bus: a poll pass (and a health pass right after it)
// is a burst of transfers, the pause a gap with none; the time between two
// bursts' starts is one cycle as the scan thread achieves it, and a burst's
// length (first to last transfer seen) the time the pass held the bus.
struct Bursts {
    std::vector<double> cycles;   // ms between two bursts' starts
    std::vector<double> lengths;  // ms from a burst's first transfer seen to its last
};

Bursts burstsMs(std::chrono::milliseconds window) {
    std::vector<double> starts, ends;
    uint64_t last = busTransfers();
    auto lastTransfer = Clock::now();
    const auto begin = lastTransfer, end = begin + window;
    auto ms = [&](Clock::time_point at) { return std::chrono::duration<double, std::milli>(at - begin).count(); };
    while (Clock::now() < end) {
        look();
        const uint64_t now = busTransfers();
        const auto at = Clock::now();
        if (now == last) continue;
        if (at - lastTransfer > std::chrono::milliseconds(2)) {
            if (!starts.empty()) ends.push_back(ms(lastTransfer));
            starts.push_back(ms(at));
        }
        lastTransfer = at;
        last = now;
    }
    Bursts bursts;
    for (std::size_t i = 1; i < starts.size(); ++i) bursts.cycles.push_back(starts[i] - starts[i - 1]);
    // The first burst may have begun before the window: its length is left out.
    for (std::size_t i = 1; i < ends.size(); ++i) bursts.lengths.push_back(ends[i] - starts[i]);
    return bursts;
}

// Changes of one input at random phases, each seen through readTag by a
// spinning observer: ms from the pull to the tag showing the level.
std::vector<double> changeLatenciesMs(DIDO_Driver& driver, int changes, bool& missed) {
    const Expander card(1, 0x20);
    std::vector<double> latencies;
    std::srand(5);
    for (int n = 0; n < changes && !missed; ++n) {
        // A phase drawn from two cycles of about 10 ms.
        settle(std::chrono::milliseconds(std::rand() % 20));
        const int level = n % 2 == 0 ? 0 : 1;  // active-low: 0 reads as 1
        const double expected = level == 0 ? 1.0 : 0.0;
        const auto t0 = Clock::now();
        card.pull(0, level);
        ExternTagData record{};
        while (!(driver.readTag(0, &record) == 0 && record.value == expected)) {
            if (Clock::now() - t0 > std::chrono::seconds(2)) {
                missed = true;
                break;
            }
            look();
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    card.pull(0, 1);
    return latencies;
}

// The cycle achieved and change -> readTag with eight or sixteen cards, in
// the poll and the event mode, at 100 and 400 kHz: where the bus sets the
// limit. The event mode has no poll cycle: its bursts are the health passes'
// reconcile reads.
void cycleRows(int cardCount, std::chrono::milliseconds settleTime, int pollWindowMs, bool slept = false) {
    const std::string cards = cardsName(cardCount, slept);
    const struct {
        const char* name;
        unsigned hz;
        const char* drv;
        bool polled;
    } runs[] = {
        {.name = "poll mode, 100 kHz", .hz = 100000, .drv = "", .polled = true},
        {.name = "poll mode, 400 kHz", .hz = 400000, .drv = "", .polled = true},
        {.name = "event mode, 100 kHz", .hz = 100000, .drv = "InputEvents=\"1\"", .polled = false},
        {.name = "event mode, 400 kHz", .hz = 400000, .drv = "InputEvents=\"1\"", .polled = false},
        // The buses read side by side: only where there are two.
        {.name = "poll mode, ParallelBuses, 100 kHz", .hz = 100000, .drv = "ParallelBuses=\"1\"", .polled = true},
        {.name = "poll mode, ParallelBuses, 400 kHz", .hz = 400000, .drv = "ParallelBuses=\"1\"", .polled = true},
    };
    for (const auto& run : runs) {
        if (cardCount <= 8 && std::string(run.drv).find("ParallelBuses") != std::string::npos) continue;
        const char* what = cards.c_str();
        setBusTime(run.hz, 0);
        DIDO_Driver driver;
        if (driver.start(configFile(false, run.drv, cardCount)) != 1) {
            figure("%s, %s, change -> readTag p50 / max (ms): NOT MEASURED, start failed", what, run.name);
            continue;
        }
        settle(settleTime);
        const uint64_t before = busTransfers();
        const Bursts bursts = burstsMs(std::chrono::milliseconds(run.polled ? pollWindowMs : 1000));
        const double perBurst = static_cast<double>(busTransfers() - before) /
                                static_cast<double>(std::max<std::size_t>(1, bursts.cycles.size()));
        const std::vector<double>& cycles = bursts.cycles;
        if (cycles.empty() || bursts.lengths.empty())
            figure("%s, %s, %s, median / max (ms): NOT MEASURED, no pass seen", what, run.name,
                   run.polled ? "cycle achieved" : "health pass period");
        else if (run.polled)
            figure("%s, %s, cycle achieved, median / max (ms): %.1f / %.1f over %zu", what, run.name, median(cycles),
                   *std::max_element(cycles.begin(), cycles.end()), cycles.size());
        else
            figure("%s, %s, health pass period, median / max (ms): %.1f / %.1f over %zu", what, run.name,
                   median(cycles), *std::max_element(cycles.begin(), cycles.end()), cycles.size());
        if (!bursts.lengths.empty())
            figure("%s, %s, bus busy per burst, median / max (ms), I2C transfers per burst: %.1f / %.1f over %zu, %.1f",
                   what, run.name, median(bursts.lengths),
                   *std::max_element(bursts.lengths.begin(), bursts.lengths.end()), bursts.lengths.size(), perBurst);
        bool missed = false;
        std::vector<double> latencies = changeLatenciesMs(driver, 40, missed);
        if (missed)
            figure("%s, %s, change -> readTag p50 / max (ms): NOT MEASURED, a change was NEVER seen", what, run.name);
        else
            figure("%s, %s, change -> readTag p50 / max (ms): %.1f / %.1f over %zu", what, run.name, median(latencies),
                   *std::max_element(latencies.begin(), latencies.end()), latencies.size());
        driver.stop();
    }
    setBusTime(0, 0);
}

// writeTag until the expander's output register holds the new level, through
// gpioset and through a held line.
void writeRows(const char* mode, const std::string& drv, int writes, int heldLines) {
    const Expander card(0x24);
    DIDO_Driver driver;
    if (driver.start(configFile(true, drv)) != 1) {
        figure("writeTag, %s: NOT MEASURED, start failed", mode);
        return;
    }
    settle(std::chrono::milliseconds(500));
    if (held_output_count() != heldLines) {
        figure("writeTag, %s: NOT MEASURED, %d lines held instead of %d", mode, held_output_count(), heldLines);
        driver.stop();
        return;
    }
    std::vector<double> latencies;
    bool timedOut = false;
    auto write = [&](int n) {
        ExternTagData record{n % 2 == 0 ? 1.0 : 0.0, 0, 0};  // active-low: 1 drives the line to 0
        driver.writeTag(0, &record);
    };
    for (int n = 0; n < writes && !timedOut; ++n) {
        const unsigned wanted = n % 2 == 0 ? 0u : 1u;
        const auto t0 = Clock::now();
        write(n);
        while (((card.output() >> 3) & 1u) != wanted && !timedOut)
            timedOut = Clock::now() - t0 > std::chrono::seconds(5);
        latencies.push_back(microseconds(Clock::now() - t0));
    }
    // Back to back, nothing looked at in between: what a caller can make.
    const uint64_t before = card.transfers();
    const auto begin = Clock::now();
    for (int n = 0; n < writes; ++n) write(n);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    driver.stop();
    if (timedOut) {
        figure("writeTag, %s, until the output register holds the level: NOT MEASURED, a level never arrived", mode);
        return;
    }
    figure("writeTag, %s, until the output register holds the level, median / max (us): %.0f / %.0f", mode,
           median(latencies), *std::max_element(latencies.begin(), latencies.end()));
    figure("writeTag, %s, writes per second / I2C transfers per write: %.0f / %.1f", mode, writes / seconds,
           static_cast<double>(card.transfers() - before) / writes);
}

}  // namespace

int main() {
    setenv("KORVEL_LOG_LEVEL", "0", 1);
    passRows();
    scanThreadRows();
    cycleRows(8, std::chrono::milliseconds(1500), 2000);
    // Bus 2's chips only now, after every chip of bus 1 has its number.
    if (setBus2Clients(true)) {
        twoBusPassRows(false);
        // Two buses' readers and the observer need more than the guest's two
        // CPUs while the bus time is spun: slept, it leaves them free, as a
        // real controller's wait does.
        setBusTimeSlept(true);
        twoBusPassRows(true);
        cycleRows(16, std::chrono::milliseconds(700), 1500, true);
        setBusTimeSlept(false);
    } else {
        figure("16 cards, 8 per bus: NOT MEASURED, bus 2's chips did not appear");
    }
    setBus2Clients(false);
    writeRows("gpioset", "", 20, 0);
    writeRows("held line", "HeldOutputs=\"1\"", 300, 1);
    return 0;
}
