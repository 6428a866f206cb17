// A pulse's width on a held output line: PulseMs timed by the driver's pulse
// thread, beside the same pulse timed by a runtime thread that writes 1,
// sleeps and writes 0. The width is taken between the two line sets as the
// driver's ioctls make them (this program wraps ioctl), on the virtual board.
//   pulse_bench [pulses] [PulseMs]
#include <linux/gpio.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/DIDO_Driver.h"
#include "driver/Pulses.h"
#include "vboard/test_board.h"

namespace {

std::mutex g_setsMutex;
std::vector<int64_t> g_sets;  // monotonic ns of each line set

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int result = __real_ioctl(fd, request, arg);
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL || request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
        int64_t at = nowNs();
        std::lock_guard<std::mutex> guard(g_setsMutex);
        g_sets.push_back(at);
    }
    return result;
}

namespace {

struct Figures {
    double p50 = 0, p99 = 0, max = 0;  // |width - PulseMs| in µs
};

Figures errorsOf(std::vector<double> errors) {
    std::sort(errors.begin(), errors.end());
    auto at = [&](double share) { return errors[static_cast<std::size_t>(share * (errors.size() - 1))]; };
    return {at(0.5), at(0.99), errors.back()};
}

// The width of the pulse whose sets began at `from` in g_sets.
double widthErrorUs(std::size_t from, int pulseMs) {
    std::lock_guard<std::mutex> guard(g_setsMutex);
    if (g_sets.size() < from + 2) return 1e9;
    const double width = static_cast<double>(g_sets[from + 1] - g_sets[from]) / 1000.0;
    return std::abs(width - pulseMs * 1000.0);
}

std::size_t setsSoFar() {
    std::lock_guard<std::mutex> guard(g_setsMutex);
    return g_sets.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int pulses = argc > 1 ? std::atoi(argv[1]) : 50;
    const int pulseMs = argc > 2 ? std::atoi(argv[2]) : 20;
    vboard::TestBoard board;
    board.addChip(0, "pinctrl", 32);
    const std::string path = board.dir() + "/pulse.xml";
    {
        FILE* file = std::fopen(path.c_str(), "w");
        std::fprintf(file,
                     "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\" HeldOutputs=\"1\"/>"
                     "<settings><interface Name=\"DO\" I2CBus=\"-1\" ID=\"-2\"/></settings><Tags>"
                     "<Tag Name=\"Pulsed\" Type=\"DO\" Pin=\"5\" interface=\"DO\" PulseMs=\"%d\"/>"
                     "<Tag Name=\"Plain\" Type=\"DO\" Pin=\"6\" interface=\"DO\"/></Tags></Options>\n",
                     pulseMs);
        std::fclose(file);
    }
    DIDO_Driver driver;
    driver.start(path);
    ExternTagData on{1.0, 0, 0}, off{0.0, 0, 0};
    // Once the lines are held, a write is an ioctl.
    for (int tries = 0; tries < 2000; ++tries) {
        const std::size_t before = setsSoFar();
        driver.writeTag(1, &off);
        if (setsSoFar() > before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<double> driverTimed, runtimeTimed;
    for (int pulse = 0; pulse < pulses; ++pulse) {
        std::size_t from = setsSoFar();
        driver.writeTag(0, &on);
        while (output_is_pulsing(0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        driverTimed.push_back(widthErrorUs(from, pulseMs));
        from = setsSoFar();
        driver.writeTag(1, &on);
        std::this_thread::sleep_for(std::chrono::milliseconds(pulseMs));
        driver.writeTag(1, &off);
        runtimeTimed.push_back(widthErrorUs(from, pulseMs));
    }
    driver.stop();
    const Figures byDriver = errorsOf(driverTimed), bySleep = errorsOf(runtimeTimed);
    std::printf("pulse width error, PulseMs=%d, %d pulses, held line (|width - PulseMs|):\n", pulseMs, pulses);
    std::printf("  driver's pulse thread          p50 %7.1f us  p99 %7.1f us  max %7.1f us\n", byDriver.p50,
                byDriver.p99, byDriver.max);
    std::printf("  runtime thread, sleep_for      p50 %7.1f us  p99 %7.1f us  max %7.1f us\n", bySleep.p50, bySleep.p99,
                bySleep.max);
    return byDriver.max <= 1000.0 ? 0 : 1;
}
