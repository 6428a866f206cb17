// dido-host --check: a configuration held against the device without starting
// the acquisition. The configuration is read by the driver's own loader, the
// chips come from the device's gpiodetect, and every input line the driver
// would request is requested once and released again. Outputs are never
// driven.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TagList.h"

namespace host::check {

// One line of gpiodetect's listing: "gpiochip4 [1-0020] (16 lines)".
struct ListedChip {
    int number = -1;
    std::string label;
    int lines = 0;
};

struct Listing {
    std::vector<ListedChip> chips;
    std::string failure;  // empty when gpiodetect ran and exited 0
};

// The one reading of a listing line the check and the driver share.
std::optional<ListedChip> parseListedChip(const std::string& line);

// Runs gpiodetect from PATH, as the driver does at every start.
Listing runGpiodetect();

struct Finding {
    bool problem = true;  // false: worth knowing, the configuration still works
    std::string text;
    bool warning = false;  // not a problem, but likely a mistake (an unknown attribute)
};

struct TagRow {
    int index = 0;
    std::string name;
    std::string type;
    int pin = 0;
    std::string state;  // "input", "output", "never read: ...", "held by ...", ...
    bool problem = false;
};

enum class CardRole { Inputs, Outputs, OnBoardOutputs };

struct CardRow {
    std::string key;
    std::vector<std::string> names;  // the interface names that lead to this card
    int bus = 0;
    int id = 0;
    CardRole role = CardRole::Inputs;
    std::optional<ListedChip> chip;
    std::string noChip;  // why no chip, when none
    std::vector<TagRow> tags;
    std::vector<Finding> findings;  // the card's own, beyond its tags' rows
    // Why none of the card's inputs will ever be read (no chip, a chip below
    // 4, a pin beyond the chip, only ".s" tags, ...); empty when they will be
    // or the card has none.
    std::string neverRead;
    // How the driver will wait for the card's inputs ("edge events ...",
    // "polled every 5 ms: ..."); set where the configuration names a line mode.
    std::string lineMode;

    int problemCount() const;
};

struct Report {
    std::string config;
    int tagCount = 0;
    int interfaceCount = 0;
    Listing listing;
    std::vector<CardRow> cards;
    std::vector<Finding> findings;  // the configuration's own problems
    std::string cannotCheck;        // set: nothing could be checked, and why
    // The tags as the console lists them: the optional columns (effective
    // filters) of each tag row, and the driver settings, come from here.
    TagList tagList;

    int problemCount() const;
    // 0 usable, 1 problems, 2 could not check.
    int exitCode() const;
};

struct CheckOptions {
    // Request each input line once (off while the driver itself holds them).
    bool requestLines = true;
    // Say how each input card's lines will be read; the check sets it where
    // the configuration names a line mode.
    bool lineModes = false;
};

Report runCheck(const std::string& configPath, const CheckOptions& options = {});

// The report for people, one line each, and the same facts as one JSON object.
std::vector<std::string> reportLines(const Report& report);
std::string reportJson(const Report& report);

// For the console's start: one text naming every interface that will never
// read an input and why; empty when there is none.
std::string neverReadWarning(const Report& report);

}  // namespace host::check
