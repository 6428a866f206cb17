// The gpiodetect listing scanner on arbitrary tool output, cut into pieces the
// way chip discovery reads it: at most 127 characters, up to a line end.
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "gpio/GpioParse.h"
#include "tagdb/TagDatabase.h"

namespace {

constexpr std::size_t kPieceSize = 128;

void scanPiece(const char* piece) {
    int chip = 0, bus = 0, address = 0;
    bool converted = parseDetectLine(piece, chip, bus, address);
    if (!converted) return;
    FUZZ_CHECK(std::strncmp(piece, "gpiochip", 8) == 0);
    // The address field is at most four characters wide, a sign included.
    FUZZ_CHECK(address >= -999 && address <= 9999);
    if (chip < kFirstExpanderChip) return;
    std::string key = interfaceKey(bus, cardIdFromAddress(address));
    FUZZ_CHECK(key.size() <= 23);
    FUZZ_CHECK(key == std::to_string(bus) + "_" + std::to_string(address - 20));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t offset = 0;
    while (offset < size) {
        std::size_t length = 0;
        while (length < kPieceSize - 1 && offset + length < size) {
            if (text[offset + length++] == '\n') break;
        }
        char piece[kPieceSize];
        std::memcpy(piece, text + offset, length);
        piece[length] = '\0';
        scanPiece(piece);
        offset += length;
    }
    return 0;
}
