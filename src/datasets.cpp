// The dataset walk shared by the commands (see datasets.h).
#include "datasets.h"

#include "glob.h"
#include "paths.h"

std::vector<std::string> datasetNames(const std::string& top) {
    std::vector<platform::DirEntry> entries;
    if (Error e = platform::listDir(top, entries)) fatalLine(format("Could not read directory %s: %v", top, e));
    std::vector<std::string> names;
    for (platform::DirEntry& entry : entries)
        if (entry.isDir) names.push_back(std::move(entry.name));
    return names;
}

std::string findCIF(const BasicOptions& o, const std::string& top, const std::string& name) {
    std::string pattern = joinPath({top, name, "struct", "tmp", "*.cif"});
    o.logf("Search for %s", pattern);
    std::vector<std::string> cifs = glob(pattern);
    if (cifs.empty()) return std::string();
    o.logf("Reading %s", cifs[0]);
    return cifs[0];
}
