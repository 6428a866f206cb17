// How a declared attribute resolves to one setting per tag, by the loader's
// rule. The behaviour of a new per-tag attribute takes its settings from here,
// and so does the console's column of it, so that both show the same figures.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Attributes.h"

using AttributeWarning = std::function<void(const std::string&)>;

// A tag reference resolved against the loaded table: the index of the tag
// whose Name it is, as the table stores it (cut to its size), or none.
std::optional<int64_t> loadedTagNamed(std::string_view name);

// The setting of `declaration` for each of the first `tagCount` Tag elements
// under Tags, in tag order: the Tag's own value; where the most specific
// element wins, else its interface's (by Name, the last interface of a Name
// winning, each starting from Drv's), else Drv's; else the declared default.
// Each element is read only where the declaration may stand. A value that
// cannot be read is given to `warn` in attributeValueWarning's words and
// leaves the inherited setting.
std::vector<int64_t> resolveTagAttribute(const tinyxml2::XMLElement& options, const AttributeDeclaration& declaration,
                                         int tagCount, const AttributeWarning& warn = {},
                                         const TagResolver& resolveTag = {});
