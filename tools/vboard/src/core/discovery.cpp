#include "discovery.h"

#include "names.h"
#include "slots.h"

#include <sys/sysmacros.h>
#include <time.h>

#include <cstring>

namespace vboard {
namespace {

constexpr unsigned kGpioMajor = 254;
constexpr std::string_view kSysfsDevices = "/sys/bus/gpio/devices/";
constexpr std::string_view kSysfsDev = "/dev";

}  // namespace

std::vector<int> registeredChips(Board& board) {
    Board::Lock lock(board);
    std::vector<int> numbers;
    for (const ChipSlot& chip : board.file().chips) {
        if (static_cast<ChipState>(chip.state.load(std::memory_order_relaxed)) == ChipState::Present) {
            numbers.push_back(chip.number);
        }
    }
    return numbers;
}

bool chipRegistered(Board& board, int number) {
    Board::Lock lock(board);
    return findChip(board, number, ChipState::Present) >= 0;
}

dev_t chipDeviceNumber(int number) { return makedev(kGpioMajor, static_cast<unsigned>(number)); }

void describeChipDevice(int number, struct stat& st) {
    std::memset(&st, 0, sizeof st);
    // devtmpfs makes the node root's, readable and writable by root only.
    st.st_mode = S_IFCHR | 0600;
    st.st_nlink = 1;
    st.st_rdev = chipDeviceNumber(number);
    st.st_dev = makedev(0, 5);
    st.st_ino = 1000 + static_cast<ino_t>(number);
    st.st_blksize = 4096;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    st.st_atim = st.st_mtim = st.st_ctim = now;
}

std::optional<int> parseSysfsDevPath(std::string_view path) {
    if (!path.starts_with(kSysfsDevices) || !path.ends_with(kSysfsDev)) return std::nullopt;
    path.remove_prefix(kSysfsDevices.size());
    if (path.size() <= kSysfsDev.size()) return std::nullopt;
    path.remove_suffix(kSysfsDev.size());
    return parseChipName(path);
}

std::string sysfsDevContents(int number) { return std::to_string(kGpioMajor) + ":" + std::to_string(number) + "\n"; }

}  // namespace vboard
