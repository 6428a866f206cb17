// The configuration loader on arbitrary file contents. After every load the
// tag table and the registry must still keep their limits and agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "FuzzCheck.h"
#include "KorvelLoggerSink.h"
#include "tagdb/ConfigReport.h"
#include "tagdb/TagDatabase.h"

namespace {

// The loader takes a path: the input goes into one memory file that is
// rewritten for every run.
int inputFile = -1;
std::string inputPath;

bool terminatedWithin(const char* field, std::size_t size, std::size_t maxLength) {
    const void* end = std::memchr(field, '\0', size);
    return end && static_cast<std::size_t>(static_cast<const char*>(end) - field) <= maxLength;
}

void checkTags() {
    FUZZ_CHECK(tagCountNow() >= 0 && tagCountNow() <= kMaxTags);
    for (int index = 0; index < tagCountNow(); ++index) {
        const TagInfo& tag = Tag[index];
        FUZZ_CHECK(terminatedWithin(tag.name, sizeof tag.name, 49));
        FUZZ_CHECK(terminatedWithin(tag.type, sizeof tag.type, 4));
        FUZZ_CHECK(terminatedWithin(tag.interfaceName, sizeof tag.interfaceName, 39));
        FUZZ_CHECK(readTagLive(index).value == 0.0);
        FUZZ_CHECK(readTagLive(index).quality == static_cast<uint8_t>(g_DefaultQuality & 0xFF));
    }
}

void checkInterfaces() {
    std::set<int> listed;
    for (const auto& [key, card] : g_Interface) {
        FUZZ_CHECK(key.size() <= 23);
        FUZZ_CHECK(key == interfaceKey(card.i2cBus, card.id));
        FUZZ_CHECK(card.tagCount >= 0 && card.tagCount <= kMaxTagsPerInterface);
        FUZZ_CHECK(card.lineFd == 0 && !card.healthy && card.failCount == 0);
        FUZZ_CHECK(card.gpioChip == (card.i2cBus == -1 ? 0 : -1));
        for (int position = 0; position < card.tagCount; ++position) {
            int index = card.tagIndex[position];
            FUZZ_CHECK(index >= 0 && index < tagCountNow());
            FUZZ_CHECK(listed.insert(index).second);  // on one list at most
            FUZZ_CHECK(Tag[index].i2cBus == card.i2cBus && Tag[index].id == card.id);
            FUZZ_CHECK(card.pins[position] == Tag[index].pin);
            FUZZ_CHECK(std::strstr(Tag[index].type, ".s") == nullptr);
        }
    }
    // Only on-board interfaces get a chip from the loader.
    for (const auto& [key, chip] : GPIOChip) {
        auto card = g_Interface.find(key);
        FUZZ_CHECK(chip == 0);
        FUZZ_CHECK(card == g_Interface.end() || card->second.i2cBus == -1);
    }
}

// A value the strict reader took lies within its declared range; the report
// names one interface text per loaded tag.
void checkReport(const ConfigReport& report) {
    if (report.stage == ConfigReport::Stage::loaded)
        FUZZ_CHECK(report.tagInterface.size() == static_cast<std::size_t>(tagCountNow()));
    for (const ConfigReport::AttributeUse& use : report.declared) {
        const AttributeDeclaration& declaration = *use.declaration;
        FUZZ_CHECK(declaration.elements & use.element);
        if (use.value.problem != ValueProblem::unreadable && declaration.kind == AttributeKind::integer &&
            declaration.outOfRange == OutOfRange::nearestBound)
            FUZZ_CHECK(use.value.value >= declaration.low && use.value.value <= declaration.high);
    }
    for (const ConfigReport::UnknownAttribute& unknown : report.unknown) FUZZ_CHECK(!unknown.name.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    inputFile = memfd_create("fuzz-config", MFD_CLOEXEC);
    if (inputFile < 0) std::abort();
    inputPath = "/proc/self/fd/" + std::to_string(inputFile);
    // Every message is still formatted, with the configuration's texts as
    // arguments, but nothing is written.
    KorvelLogger::setSink([](KorvelLogger::Level, const std::string&, const std::string&) {}, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (inputFile < 0) LLVMFuzzerInitialize(nullptr, nullptr);
    if (ftruncate(inputFile, 0) != 0 || pwrite(inputFile, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    resetTagDatabase();
    // Every other input through the console's load, which also reports what it read.
    ConfigReport report;
    if (size % 2)
        loadDriverConfiguration(inputPath, &report);
    else
        loadDriverXML(inputPath);
    checkTags();
    checkInterfaces();
    checkReport(report);
    return 0;
}
