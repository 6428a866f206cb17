// Reads the XML configuration into the tag table and the interface registry.
#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ConfigReport.h"
#include "FilterTable.h"
#include "LineModeSettings.h"
#include "PointSettings.h"
#include "OutputSafety.h"
#include "TagDatabase.h"

namespace {

using tinyxml2::XMLElement;

constexpr char kStartupLoggerName[] = "DIDO_Driver";

// atoi's rule, without its undefined behaviour on overflow: glibc's atoi is
// exactly this conversion.
int parseDecimal(const char* text) { return text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0; }

// Levels 1 and 2 change places on the way to the logger (LogLevel="1" gives Level(1), "2" gives
// Level(0)), and 3 and 4 drop by one. An absent LogLevel arrives as 0 from parseDecimal and takes
// the default, Level(1), as does a number outside 1 to 4.
KorvelLogger::Level mapLogLevel(int configured) {
    switch (configured) {
        case 1: return KorvelLogger::Level(1);
        case 2: return KorvelLogger::Level(0);
        case 3: return KorvelLogger::Level(2);
        case 4: return KorvelLogger::Level(3);
        default: return KorvelLogger::Level(1);
    }
}

// Has to run before loadTags, because loadTag stamps g_DefaultQuality into each tag's live state.
void applyDriverSettings(const XMLElement& drv) {
    KorvelLogger::Level level = mapLogLevel(parseDecimal(drv.Attribute("LogLevel")));
    // Without a type the logger keeps the name the start-up routine gave it.
    const char* type = drv.Attribute("type");
    const char* loggerName = type ? type : kStartupLoggerName;
    // An absent attribute stores 0 here; when the whole Drv element is missing, this function is
    // not called and the earlier quality stays.
    g_DefaultQuality = parseDecimal(drv.Attribute("DefaultQuality"));
    // The level shown is the mapped one: LogLevel="2" is logged as 0.
    gLogger.info("LogLevel : %d, DriverType = %s, DefaultQuality : %d", static_cast<int>(level), loggerName,
                 g_DefaultQuality);
    gLogger.init(loggerName, level);
}

InterfaceInfo newInterfaceRecord(int i2cBus, int id) {
    InterfaceInfo card;
    // Zeroing the whole record also sets tagCount to 0, which attachToInterface relies on as the
    // first free position. This holds only while InterfaceInfo stays a plain, trivially copyable
    // struct.
    std::memset(&card, 0, sizeof card);
    card.i2cBus = i2cBus;
    card.id = id;
    // A card with bus -1 starts on chip 0, the same value loadInterfaces puts into GPIOChip for
    // it; a card on a real bus gets -1.
    card.gpioChip = i2cBus == -1 ? 0 : -1;
    card.lineFd = 0;
    card.healthy = false;
    card.failCount = 0;
    return card;
}

// Rebuilds the registry; returns the interface Name -> key map of this load.
std::unordered_map<std::string, std::string> loadInterfaces(const XMLElement& settings, ConfigReport* report) {
    g_Interface.clear();
    std::unordered_map<std::string, std::string> keyByName;
    for (const XMLElement* element = settings.FirstChildElement("interface"); element;
         element = element->NextSiblingElement("interface")) {
        const char* name = element->Attribute("Name");
        int i2cBus = element->IntAttribute("I2CBus", 0);
        int id = element->IntAttribute("ID", 0);
        if (!name) {
            if (report) ++report->unnamedInterfaces;
            continue;
        }
        std::string key = interfaceKey(i2cBus, id);
        if (report) report->interfaces.push_back({name, key});
        InterfaceInfo card = newInterfaceRecord(i2cBus, id);
        if (i2cBus == -1) GPIOChip[key] = 0;
        g_Interface[key] = card;
        keyByName[name] = key;
        gLogger.debug("Interface Loaded: %s -> %s", name, key.c_str());
    }
    return keyByName;
}

// Table slots are reused from load to load, so the old texts and numbers are wiped first. The live
// state is not touched here; loadTag writes it afterwards.
void clearTagRecord(int index) {
    TagInfo& tag = Tag[index];
    std::memset(tag.name, 0, sizeof tag.name);
    std::memset(tag.type, 0, sizeof tag.type);
    std::memset(tag.interfaceName, 0, sizeof tag.interfaceName);
    tag.pin = tag.cfgQuality = tag.cfgRetain = tag.cfgInit = tag.cfgLog = 0;
    tag.i2cBus = tag.id = 0;
}

void attachToInterface(int index, const char* interfaceText,
                       const std::unordered_map<std::string, std::string>& keyByName) {
    TagInfo& tag = Tag[index];
    copyField(tag.interfaceName, interfaceText);
    auto named = keyByName.find(interfaceText);
    if (named == keyByName.end()) {
        gLogger.error("Interface %s not found for tag %s", interfaceText, tag.name);
        return;
    }
    InterfaceInfo& card = g_Interface[named->second];
    tag.i2cBus = card.i2cBus;
    tag.id = card.id;
    if (isShadowType(tag.type)) return;  // belongs to the card but takes no line on it
    if (card.tagCount >= kMaxTagsPerInterface) {
        gLogger.error("Tag overflow in interface %s", named->second.c_str());
        return;
    }
    card.tagIndex[card.tagCount] = index;
    card.pins[card.tagCount] = tag.pin;
    ++card.tagCount;
}

void loadTag(int index, const XMLElement& element, const std::unordered_map<std::string, std::string>& keyByName) {
    clearTagRecord(index);
    const char* name = element.Attribute("Name");
    const char* type = element.Attribute("Type");
    const char* pin = element.Attribute("Pin");
    const char* quality = element.Attribute("Quality");
    const char* retain = element.Attribute("Retain");
    const char* init = element.Attribute("Init");
    const char* log = element.Attribute("Log");
    const char* interfaceText = element.Attribute("interface");

    TagInfo& tag = Tag[index];
    copyField(tag.name, name);
    // The size passed leaves room for kTagTypeKept characters and the terminating NUL, so the ".s"
    // test in attachToInterface sees the shortened type.
    copyField(tag.type, kTagTypeKept + 1, type);
    tag.pin = parseDecimal(pin);
    tag.cfgQuality = parseDecimal(quality);
    tag.cfgRetain = parseDecimal(retain);
    tag.cfgInit = parseDecimal(init);
    tag.cfgLog = parseDecimal(log);
    // Value 0.0, the current time and the low byte of the default quality: a configured 320
    // becomes 64. The tag's own Quality and Init attributes are stored in the record but not
    // applied here.
    writeTagLive(index, TagLiveState{0.0, static_cast<uint8_t>(g_DefaultQuality & 0xFF), pbsgetTime()});
    // Stands for "no card" unless attachToInterface finds one; clearTagRecord left 0 in both,
    // which could be a real bus and ID.
    tag.i2cBus = -1;
    tag.id = -1;
    if (interfaceText) attachToInterface(index, interfaceText, keyByName);
    gLogger.debug("Tag:%s Type:%s Pin:%d Interface:%s Bus:%d ID:%d", tag.name, tag.type, tag.pin, tag.interfaceName,
                  tag.i2cBus, tag.id);
}

void loadTags(const XMLElement& tags, const std::unordered_map<std::string, std::string>& keyByName,
              ConfigReport* report) {
    setTagCount(0);
    for (const XMLElement* element = tags.FirstChildElement("Tag"); element && tagCountNow() < kMaxTags;
         element = element->NextSiblingElement("Tag")) {
        int index = tagCountNow();
        loadTag(index, *element, keyByName);
        if (report) {
            const char* interfaceText = element->Attribute("interface");
            report->tagInterface.push_back(interfaceText ? std::optional<std::string>(interfaceText) : std::nullopt);
        }
        setTagCount(index + 1);
    }
    if (report)
        for (const XMLElement* element = tags.FirstChildElement("Tag"); element;
             element = element->NextSiblingElement("Tag"))
            ++report->tagElements;
}

// The file is opened here rather than by the parser, close-on-exec ("e"): a
// runtime thread may start an output tool while the file is being read.
bool parseFile(tinyxml2::XMLDocument& document, const std::string& path, ConfigReport* report) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) return false;
    bool parsed = document.LoadFile(file) == tinyxml2::XML_SUCCESS && document.RootElement() != nullptr;
    std::fclose(file);
    if (report) {
        report->stage = ConfigReport::Stage::notXml;
        if (document.Error()) report->parseError = document.ErrorStr();
    }
    return parsed;
}

}  // namespace

void loadDriverXML(const std::string& path) { loadDriverConfiguration(path, nullptr); }

void loadDriverConfiguration(const std::string& path, ConfigReport* report) {
    gLogger.info("Config file = %s", path.c_str());
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (!parseFile(document, path, report)) {
        gLogger.error("Failed to load XML file");
        return;
    }
    gLogger.info("XML File Loaded Successfully");

    const XMLElement* options = document.FirstChildElement("Options");
    if (!options) {
        if (report) report->stage = ConfigReport::Stage::noOptions;
        gLogger.error("Missing <Options>");
        return;
    }
    // Whatever stage the load ends at, the report describes the attributes it met.
    struct Describe {
        const XMLElement& options;
        ConfigReport* report;
        ~Describe() {
            if (report) describeAttributes(options, static_cast<int>(report->tagInterface.size()), *report);
        }
    } describe{*options, report};
    auto stopAt = [report](ConfigReport::Stage stage) {
        if (report) report->stage = stage;
    };
    std::unique_lock<PiMutex> table(g_tableLock);
    // An output write that began under the last configuration must not store
    // into this one.
    ++g_loadGeneration;
    if (const XMLElement* drv = options->FirstChildElement("Drv")) applyDriverSettings(*drv);
    applyLineModeSettings(options->FirstChildElement("Drv"));

    const XMLElement* settings = options->FirstChildElement("settings");
    if (!settings) {
        stopAt(ConfigReport::Stage::noSettings);
        gLogger.error("Missing <settings>");
        return;
    }
    std::unordered_map<std::string, std::string> keyByName = loadInterfaces(*settings, report);

    const XMLElement* tags = options->FirstChildElement("Tags");
    if (!tags) {
        stopAt(ConfigReport::Stage::noTags);
        gLogger.error("Missing <Tags>");
        return;
    }
    loadTags(*tags, keyByName, report);
    stopAt(ConfigReport::Stage::loaded);
    loadFilterSettings(*options);
    loadPointSettings(*options);
    loadOutputSafety(*options);
    gLogger.info("Total Tags Loaded = %d", tagCountNow());
}
