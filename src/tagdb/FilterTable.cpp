// The driver's table of debounce and chatter settings, filled at every load.
#include "FilterTable.h"

TagFilterSettings g_tagFilters[kMaxTags];
uint8_t g_chatterQuality = 32;
uint32_t g_filterLoadCount = 0;

// Passing the current tag count as the limit keeps the resolved list in step with the tag table.
void loadFilterSettings(const tinyxml2::XMLElement& options) {
    auto report = [](FilterMessageLevel level, const std::string& message) {
        if (level == FilterMessageLevel::warn)
            gLogger.warn("%s", message.c_str());
        else
            gLogger.debug("%s", message.c_str());
    };
    FilterConfiguration configuration = resolveFilterSettings(options, tagCountNow(), report);
    // Covers the whole table, not just the loaded tags: after a load of 10 tags followed by one of
    // 4, entries 4 to 9 go back to the defaults, which are off.
    for (int index = 0; index < kMaxTags; ++index) {
        g_tagFilters[index] = static_cast<std::size_t>(index) < configuration.tags.size() ? configuration.tags[index]
                                                                                          : TagFilterSettings{};
    }
    g_chatterQuality = configuration.chatterQuality;
    ++g_filterLoadCount;
}
