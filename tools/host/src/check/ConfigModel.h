// The configuration as the driver reads it: the driver's own loader, linked
// into the console with a private copy of the logger, fills this process's
// copy of the driver's tables. The check and the tag listing take everything
// they show from it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tagdb/ConfigReport.h"

namespace host {

// One load; the tables (Tag, Tagcount, g_Interface, g_tagFilters, ...) hold it
// for as long as the object lives, and no other load runs meanwhile.
class LoadedConfiguration {
public:
    explicit LoadedConfiguration(const std::string& path);
    LoadedConfiguration(const LoadedConfiguration&) = delete;
    LoadedConfiguration& operator=(const LoadedConfiguration&) = delete;

    const ConfigReport& report() const { return report_; }
    // What the loader said at warning level and above, in order; a message
    // repeated at once counts once, with the number of times.
    const std::vector<std::string>& warnings() const { return warnings_; }

private:
    std::unique_lock<std::mutex> lock_;
    ConfigReport report_;
    std::vector<std::string> warnings_;
};

struct TagList;
// The tag listing of a load (see loadTagList in TagList.h).
TagList tagListOf(const LoadedConfiguration& loaded, const std::string& path);

}  // namespace host
