// A pulse counter's accuracy on the virtual board: the running driver counts
// meter pulses that this program makes on an input line, polled or with edge
// events, and the count is compared with the pulses made.
//   counter_bench [--seconds=N] [--on=MS] [--off=MS] [--debounce=MS] [--polled]
// The defaults are 20 ms pulses at 25 a second for 10 seconds with edge
// events; --seconds=600 is the ten-minute run. Exits 1 when a pulse was
// missed or counted twice.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "driver/DIDO_Driver.h"
#include "vboard/test_board.h"

namespace {

struct Options {
    int seconds = 10, onMs = 20, offMs = 20, debounceMs = 0;
    bool polled = false;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        auto value = [&](const char* name, int& into) {
            const std::size_t length = std::strlen(name);
            if (std::strncmp(arg, name, length) != 0) return false;
            into = std::atoi(arg + length);
            return true;
        };
        if (std::strcmp(arg, "--polled") == 0) {
            options.polled = true;
            continue;
        }
        if (!value("--seconds=", options.seconds) && !value("--on=", options.onMs) && !value("--off=", options.offMs) &&
            !value("--debounce=", options.debounceMs))
            return false;
    }
    return options.seconds > 0 && options.onMs > 0 && options.offMs > 0 && options.debounceMs >= 0;
}

double valueOf(DIDO_Driver& driver) {
    ExternTagData record{};
    driver.readTag(0, &record);
    return record.value;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: counter_bench [--seconds=N] [--on=MS] [--off=MS] [--debounce=MS] [--polled]\n");
        return 2;
    }
    vboard::TestBoard board;
    board.addChip(4, "1-0020", 16);
    const std::string path = board.dir() + "/counter.xml";
    {
        FILE* file = std::fopen(path.c_str(), "w");
        std::fprintf(file,
                     "<Options><Drv LogLevel=\"1\" type=\"DIDO_Driver\" DefaultQuality=\"64\"%s/>"
                     "<settings><interface Name=\"C\" I2CBus=\"1\" ID=\"0\"/></settings><Tags>"
                     "<Tag Name=\"Meter\" Type=\"DI\" Pin=\"0\" interface=\"C\" Count=\"rising\" Debounce=\"%d\"/>"
                     "</Tags></Options>\n",
                     options.polled ? "" : " InputEvents=\"1\"", options.debounceMs);
        std::fclose(file);
    }
    DIDO_Driver driver;
    driver.start(path);
    for (int tries = 0; tries < 5000; ++tries) {
        ExternTagData record{};
        if (driver.readTag(0, &record) == 0 && record.quality == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long pulses = static_cast<long>(options.seconds) * 1000 / (options.onMs + options.offMs);
    auto next = std::chrono::steady_clock::now();
    for (long pulse = 0; pulse < pulses; ++pulse) {
        board.setInput(4, 0, 0);  // the contact closes: the tag's level rises
        next += std::chrono::milliseconds(options.onMs);
        std::this_thread::sleep_until(next);
        board.setInput(4, 0, 1);
        next += std::chrono::milliseconds(options.offMs);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + options.debounceMs));
    const long counted = static_cast<long>(valueOf(driver));
    ExternTagData last{};
    driver.readTag(0, &last);
    driver.stop();
    std::printf(
        "counter, %s, Debounce %d ms: %ld of %ld pulses (%d ms on, %d ms off) counted over %d s, %.3f %%, "
        "quality 0x%02x\n",
        options.polled ? "polled every 5 ms" : "edge events", options.debounceMs, counted, pulses, options.onMs,
        options.offMs, options.seconds, 100.0 * static_cast<double>(counted) / static_cast<double>(pulses),
        last.quality);
    return counted == pulses ? 0 : 1;
}
