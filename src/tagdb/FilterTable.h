// The loaded debounce and chatter settings: written by the configuration loader
// and read by the poll pass, both on the scan thread, so they need no lock.
#pragma once

#include <tinyxml2.h>

#include <cstdint>

#include "FilterSettings.h"
#include "TagDatabase.h"

// Entry i holds the settings of tag index i; entries from Tagcount on are off.
extern TagFilterSettings g_tagFilters[kMaxTags];
// The quality bits of a blocked tag, from Drv's ChatterQuality.
extern uint8_t g_chatterQuality;
// Counts the loads that filled the table, so that state kept for the tags of
// an earlier load is never taken for the current one's.
extern uint32_t g_filterLoadCount;

// Resolves the settings of the tags just loaded and reports through the log.
// Every load that reaches the tags calls it once, after they are in the table.
void loadFilterSettings(const tinyxml2::XMLElement& options);
