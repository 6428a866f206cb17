// Builds the driver's XML configuration for one test: cards, then tags, whose
// tag indices follow the order in which they are added. Every tier writes its
// ordinary configurations with it; files that test the parser stay literal.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class Config {
public:
    Config& card(const std::string& name, int bus, int id) {
        cards_.push_back("<interface Name=\"" + name + "\" I2CBus=\"" + std::to_string(bus) + "\" ID=\"" +
                         std::to_string(id) + "\"/>");
        return *this;
    }
    Config& input(const std::string& tag, int pin, const std::string& card) { return add(tag, "DI", pin, card); }
    Config& output(const std::string& tag, int pin, const std::string& card) { return add(tag, "DO", pin, card); }
    // The Drv element's log level (2 is debug, which the tests read), type
    // (the logger's name) and default quality.
    Config& logLevel(int level) {
        logLevel_ = level;
        return *this;
    }
    Config& type(const std::string& name) {
        type_ = name;
        return *this;
    }
    Config& defaultQuality(int quality) {
        defaultQuality_ = quality;
        return *this;
    }
    // Extra attributes, as XML text: on the Drv element, or on the tag added last.
    Config& drv(const std::string& attributes) {
        drvAttributes_ += " " + attributes;
        return *this;
    }
    Config& with(const std::string& attributes) {
        if (tags_.empty()) throw std::logic_error("Config::with needs a tag");
        std::string& tag = tags_.back();
        tag.insert(tag.size() - 2, " " + attributes);
        return *this;
    }

    // Extra attributes on the named tag, added earlier.
    Config& withOn(const std::string& name, const std::string& attributes) {
        std::string& tag = tags_.at(static_cast<std::size_t>(index(name)));
        tag.insert(tag.size() - 2, " " + attributes);
        return *this;
    }

    // The index that the driver gives the named tag.
    int index(const std::string& tag) const {
        for (std::size_t at = 0; at < names_.size(); ++at)
            if (names_[at] == tag) return static_cast<int>(at);
        throw std::logic_error("Config has no tag " + tag);
    }
    int tagCount() const { return static_cast<int>(tags_.size()); }

    std::string xml() const {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Options>\n"
            "  <Drv LogLevel=\"" +
            std::to_string(logLevel_) + "\" type=\"" + type_ + "\" DefaultQuality=\"" +
            std::to_string(defaultQuality_) + "\"" + drvAttributes_ + "/>\n  <settings>\n";
        for (const std::string& card : cards_) text += "    " + card + "\n";
        text += "  </settings>\n  <Tags>\n";
        for (const std::string& tag : tags_) text += "    " + tag + "\n";
        return text + "  </Tags>\n</Options>\n";
    }
    // Writes the file and returns its path.
    std::string write(const std::string& path) const {
        std::ofstream out(path, std::ios::trunc);
        out << xml();
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
        return path;
    }

private:
    Config& add(const std::string& tag, const char* type, int pin, const std::string& card) {
        tags_.push_back("<Tag Name=\"" + tag + "\" Type=\"" + type + "\" Pin=\"" + std::to_string(pin) +
                        "\" interface=\"" + card + "\"/>");
        names_.push_back(tag);
        return *this;
    }

    std::vector<std::string> cards_;
    std::vector<std::string> tags_;
    std::vector<std::string> names_;
    int logLevel_ = 2;
    std::string type_ = "DIDO_Driver";
    int defaultQuality_ = 64;
    std::string drvAttributes_;
};
