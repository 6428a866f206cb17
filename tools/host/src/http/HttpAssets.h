// The live page's files, compiled into the console (see tools/host/web).
#pragma once

#include <string_view>
#include <vector>

namespace host {

struct HttpAsset {
    std::string_view path;  // "/" for the page itself
    std::string_view contentType;
    std::string_view body;
};

const std::vector<HttpAsset>& httpAssets();

}  // namespace host
