// Debounce and chatter settings of the input tags: how the optional attributes
// on Drv, interface and Tag resolve to one setting per tag. Pure parsing, shared
// by the driver's loader and the host console, so both show the same figures.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TagFilterSettings {
    int32_t debounceMs = 0;          // a new level must hold this long before it is accepted; 0: at once
    int32_t chatterCount = 0;        // more accepted changes than this within the window block the tag; 0: off
    int32_t chatterWindowMs = 1000;  // the window, and the quiet time that releases a blocked tag
    bool active() const { return debounceMs > 0 || chatterCount > 0; }
};

struct FilterConfiguration {
    std::vector<TagFilterSettings> tags;  // one per Tag element loaded, in tag index order
    uint8_t chatterQuality = 32;          // quality bits a blocked tag carries
    bool anyAttribute = false;            // the file names any of the filter attributes at all
};

enum class FilterMessageLevel { debug, warn };
using FilterMessage = std::function<void(FilterMessageLevel, const std::string&)>;

// Ranges of the attributes; a value outside is reported and its nearest bound used.
constexpr int32_t kMaxDebounceMs = 60000;
constexpr int32_t kMaxChatterCount = 1000;
constexpr int32_t kMinChatterWindowMs = 1;
constexpr int32_t kMaxChatterWindowMs = 600000;

// Resolves the settings of the first maxTags Tag elements under Tags: Tag over
// its interface (by Name, the last element of a Name winning) over Drv, an
// attribute that is present winning even when it is 0. Outputs ("DO") and
// tags that take no line (".s") get the settings off. Without a Tags element
// the list is empty.
FilterConfiguration resolveFilterSettings(const tinyxml2::XMLElement& options, int maxTags,
                                          const FilterMessage& report);
