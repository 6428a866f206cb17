/*
 * Keeps each interface and tag as a finished XML element and joins them into one document only
 * when xml() or write() asks. The building calls return the same object, so a test can chain them.
 * Text goes in unescaped, so names and attributes must already be valid XML.
 */
#include "config.h"

#include <fstream>
#include <stdexcept>

Config& Config::card(const std::string& name, int bus, int id) {
    cards_.push_back("<interface Name=\"" + name + "\" I2CBus=\"" + std::to_string(bus) + "\" ID=\"" +
                     std::to_string(id) + "\"/>");
    return *this;
}

Config& Config::input(const std::string& tag, int pin, const std::string& card) { return add(tag, "DI", pin, card); }

Config& Config::output(const std::string& tag, int pin, const std::string& card) { return add(tag, "DO", pin, card); }

Config& Config::add(const std::string& tag, const char* type, int pin, const std::string& card) {
    tags_.push_back("<Tag Name=\"" + tag + "\" Type=\"" + type + "\" Pin=\"" + std::to_string(pin) + "\" interface=\"" +
                    card + "\"/>");
    return *this;
}

Config& Config::drv(const std::string& attributes) {
    drvAttributes_ += " " + attributes;
    return *this;
}

Config& Config::with(const std::string& attributes) {
    if (tags_.empty()) throw std::logic_error("Config::with needs a tag");
    std::string& tag = tags_.back();
    // Each stored tag ends in "/>", so size() - 2 is the place just before it: interface="DI1"/>
    // becomes interface="DI1" Debounce="500"/>.
    tag.insert(tag.size() - 2, " " + attributes);
    return *this;
}

std::string Config::xml() const {
    // LogLevel 2 selects debug: the tests read the driver's debug lines.
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Options>\n"
        "  <Drv LogLevel=\"2\" type=\"DIDO_Driver\" DefaultQuality=\"64\"" +
        drvAttributes_ + "/>\n  <settings>\n";
    for (const std::string& card : cards_) text += "    " + card + "\n";
    text += "  </settings>\n  <Tags>\n";
    for (const std::string& tag : tags_) text += "    " + tag + "\n";
    return text + "  </Tags>\n</Options>\n";
}

std::string Config::write(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    out << xml();
    // A failed open also leaves the stream in error, so this one check covers opening, writing and
    // flushing.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    return path;
}
