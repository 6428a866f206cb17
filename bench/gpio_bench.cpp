// What the GPIO paths cost next to their bare minimum, on the virtual board:
// a card read through the kept handle against the bare values ioctl, and an
// output write against a bare spawn of gpioset and against system(). The spawn
// rows count wall time: the work is in the child.
#include <benchmark/benchmark.h>
#include <linux/gpio.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpio/Gpio.h"
#include "vboard/test_board.h"

extern char** environ;

namespace {

constexpr int kInputChip = 4;
constexpr int kOutputChip = 5;
constexpr int kCardLines = 16;

// Points at the entry in g_Interface, not at the local copy in setUpCard, which is made before the
// handles are opened.
InterfaceInfo* g_card = nullptr;

// Registers one input card whose tag n is pin n. The card and its chip must be in the global
// tables before init_gpio_handles runs, and the chip must already be on the board.
void setUpCard() {
    InterfaceInfo card{};
    card.i2cBus = 1;
    card.id = 0;
    card.gpioChip = kInputChip;
    for (int pin = 0; pin < kCardLines; ++pin) {
        card.tagIndex[pin] = pin;
        card.pins[pin] = pin;
        copyField(Tag[pin].type, "DI");
    }
    card.tagCount = kCardLines;
    setTagCount(kCardLines);
    g_Interface["1_0"] = card;
    GPIOChip["1_0"] = kInputChip;
    init_gpio_handles();
    g_card = &g_Interface.at("1_0");
}

void BM_ReadGpioFast(benchmark::State& state) {
    uint8_t levels[128];
    for (auto _ : state) {
        if (read_gpio_fast(*g_card, levels) != 0) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(levels);
    }
}
BENCHMARK(BM_ReadGpioFast);

// Uses the same descriptor as the card read, so the gap between the two rows is what
// read_gpio_fast adds to the ioctl.
void BM_BareLineValuesIoctl(benchmark::State& state) {
    gpiohandle_data data;
    for (auto _ : state) {
        if (ioctl(g_card->lineFd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) state.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_BareLineValuesIoctl);

void BM_GpiosetValue(benchmark::State& state) {
    int level = 0;
    // The level alternates 1, 0, 1, so each write asks for a change of the line.
    for (auto _ : state) gpioset_value(kOutputChip, 3, level ^= 1);
}
BENCHMARK(BM_GpiosetValue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_BareSpawnGpioset(benchmark::State& state) {
    // Writable arrays, because argv takes char* and not string literals. The chip name must agree
    // with kOutputChip.
    char tool[] = "gpioset", chip[] = "gpiochip5", mapping[] = "3=1";
    char* argv[] = {tool, chip, mapping, nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        // Waiting inside the loop puts the child's whole run into the measured time and reaps it
        // before the next spawn.
        if (posix_spawnp(&pid, tool, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            status != 0)
            state.SkipWithError("gpioset failed");
    }
}
BENCHMARK(BM_BareSpawnGpioset)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// Runs the same command through a shell, whose start is the extra cost over the bare spawn.
void BM_SystemGpioset(benchmark::State& state) {
    for (auto _ : state)
        if (std::system("gpioset gpiochip5 3=1") != 0) state.SkipWithError("gpioset failed");
}
BENCHMARK(BM_SystemGpioset)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    // Declared first so that it outlives the line handles, which are released before main returns.
    vboard::TestBoard board;
    board.addChip(kInputChip, "1-0020", kCardLines);
    board.addChip(kOutputChip, "1-0021", 8);
    setUpCard();
    // Stops before any row runs, since both read benchmarks dereference g_card and need its open
    // handle.
    if (!g_card || g_card->lineFd < 1) {
        std::fprintf(stderr, "gpio_bench: no line handle on the board\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    release_gpio_handles();
    return 0;
}
