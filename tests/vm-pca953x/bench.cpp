// Bus measurements on the kernel's expander driver, printed as "FIGURE ..."
// lines (the tier collects them): transfers per poll pass, per health probe
// and per second with eight idle cards; pass wall time at 100 kHz and 400 kHz
// bus time and with a card that NAKs or times out; an output write's time
// until the output register has changed, and writes per second.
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
#include "acquisition/ScanInternal.h"
#include "driver/DIDO_Driver.h"
#include "expander.h"
#include "gpio/Gpio.h"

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

// Eight input cards of 16 lines each, or (outputs) one output card.
std::string configFile(bool outputs) {
    Config config = Config().logLevel(0);
    if (outputs) {
        config.card("DO", 1, 4).output("Lamp", 3, "DO");
    } else {
        for (int id = 0; id < 8; ++id) config.card("C" + std::to_string(id), 1, id);
        for (int id = 0; id < 8; ++id)
            for (int pin = 0; pin < 16; ++pin)
                config.input("C" + std::to_string(id) + "P" + std::to_string(pin), pin, "C" + std::to_string(id));
    }
    return config.write(outputs ? "/tmp/pca-bench-out.xml" : "/tmp/pca-bench-in.xml");
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void setBusTime(unsigned hz, unsigned extraUs) {
    for (const Expander& e : Expander::all()) e.setBusTime(hz, extraUs);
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
    figure("cards polled: %zu of 16 lines", cards.size());
    auto poll = [&] { pollPass(cards, levels); };
    auto health = [&] { healthPass(); };
    measurePass(poll, 3);
    measurePass(health, 2);

    const PassCost idle = measurePass(poll, 50);
    figure("I2C transfers per poll pass, 8 idle cards: %.1f (%.1f per card read)", idle.transfers,
           idle.transfers / cards.size());
    const PassCost probes = measurePass(health, 20);
    figure("I2C transfers per health probe: %.1f", probes.transfers / cards.size());
    figure("poll pass wall time, 8 cards, no bus time: %.0f us", idle.us);
    const struct {
        const char* name;
        unsigned hz;
    } clocks[] = {{.name = "100 kHz", .hz = 100000}, {.name = "400 kHz", .hz = 400000}};
    for (const auto& clock : clocks) {
        setBusTime(clock.hz, 0);
        const PassCost cost = measurePass(poll, 20);
        figure("poll pass wall time, 8 cards at %s bus time: %.0f us", clock.name, cost.us);
    }

    // One card that does not answer, before its removal: the poll pass still
    // reads it. A NAK ends after the address byte; a time-out takes the
    // controller's 25 ms.
    setBusTime(400000, 0);
    const Expander failing(0x21);
    failing.setPresent(false, ENXIO);
    const PassCost nak = measurePass(poll, 20);
    figure("poll pass wall time at 400 kHz, one card NAKing: %.0f us", nak.us);
    failing.setPresent(false, ETIMEDOUT);
    failing.setBusTime(400000, 25000);
    const PassCost timeout = measurePass(poll, 5);
    figure("poll pass wall time at 400 kHz, one card timing out (25 ms per transfer): %.0f us", timeout.us);
    for (int probe = 0; probe < 4; ++probe) health();
    const PassCost removed = measurePass(poll, 20);
    const PassCost removedHealth = measurePass(health, 3);
    figure("once removed, the card timing out: poll pass %.0f us, health pass %.0f us", removed.us, removedHealth.us);
    failing.setPresent(true);
    setBusTime(0, 0);
    release_gpio_handles();
}

void settle(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// The scan thread as it runs: transfers and card reads per second.
void scanThreadRows() {
    const struct {
        const char* name;
        unsigned hz;
    } clocks[] = {{.name = "no", .hz = 0}, {.name = "100 kHz", .hz = 100000}, {.name = "400 kHz", .hz = 400000}};
    for (const auto& clock : clocks) {
        setBusTime(clock.hz, 0);
        DIDO_Driver driver;
        if (driver.start(configFile(false)) != 1) {
            figure("scan thread: NOT MEASURED, start failed");
            return;
        }
        settle(std::chrono::milliseconds(1500));
        const uint64_t before = busTransfers();
        const auto t0 = Clock::now();
        settle(std::chrono::milliseconds(3000));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double perSecond = (busTransfers() - before) / seconds;
        figure("8 idle cards, scan thread, %s bus time: %.0f I2C transfers per second, %.0f card reads per second",
               clock.name, perSecond, perSecond / 2);
        driver.stop();
    }
    setBusTime(0, 0);
}

// writeTag until the expander's output register holds the new level.
void writeRows() {
    const Expander card(0x24);
    DIDO_Driver driver;
    if (driver.start(configFile(true)) != 1) {
        figure("writeTag: NOT MEASURED, start failed");
        return;
    }
    settle(std::chrono::milliseconds(500));
    std::vector<double> latencies;
    constexpr int kWrites = 30;
    const uint64_t before = card.transfers();
    const auto begin = Clock::now();
    for (int n = 0; n < kWrites; ++n) {
        const double value = n % 2 == 0 ? 1.0 : 0.0;  // active-low: 1 drives the line to 0
        ExternTagData record{value, 0, 0};
        const auto t0 = Clock::now();
        driver.writeTag(0, &record);
        while (((card.output() >> 3) & 1u) != (value == 1.0 ? 0u : 1u)) {
            if (Clock::now() - t0 > std::chrono::seconds(5)) break;
        }
        latencies.push_back(microseconds(Clock::now() - t0));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figure("writeTag until the output register changed: median %.0f us, max %.0f us", median(latencies),
           *std::max_element(latencies.begin(), latencies.end()));
    figure("writeTag: %.0f writes per second, %.1f I2C transfers per write", kWrites / seconds,
           static_cast<double>(card.transfers() - before) / kWrites);
    driver.stop();
}

}  // namespace

int main() {
    setenv("KORVEL_LOG_LEVEL", "0", 1);
    passRows();
    scanThreadRows();
    writeRows();
    return 0;
}
