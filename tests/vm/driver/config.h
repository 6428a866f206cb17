// Builds the driver's XML configuration for one test: cards, then tags, whose
// tag indices follow the order in which they are added.
#pragma once

#include <string>
#include <vector>

class Config {
public:
    Config& card(const std::string& name, int bus, int id);
    Config& input(const std::string& tag, int pin, const std::string& card);
    Config& output(const std::string& tag, int pin, const std::string& card);
    // Extra attributes, as XML text: on the Drv element, or on the tag added last.
    Config& drv(const std::string& attributes);
    Config& with(const std::string& attributes);

    std::string xml() const;
    // Writes the file and returns its path.
    std::string write(const std::string& path) const;

private:
    Config& add(const std::string& tag, const char* type, int pin, const std::string& card);

    std::vector<std::string> cards_;
    std::vector<std::string> tags_;
    std::string drvAttributes_;
};
