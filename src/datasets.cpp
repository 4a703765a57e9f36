// The dataset walk shared by the commands (see datasets.h).
#include "datasets.h"

#include "glob.h"
#include "paths.h"

// The top directory is listed once, and a listing failure ends the program through fatalLine, so a
// caller never gets a partial list. Only entries flagged as directories are kept, and their names
// are moved out of the discarded listing.
std::vector<std::string> datasetNames(const std::string& top) {
    std::vector<platform::DirEntry> entries;
    if (Error e = platform::listDir(top, entries)) fatalLine(format("Could not read directory %s: %v", top, e));
    std::vector<std::string> names;
    for (platform::DirEntry& entry : entries)
        if (entry.isDir) names.push_back(std::move(entry.name));
    return names;
}

std::string firstCIF(const std::string& top, const std::string& name) {
    // glob sorts the matches of one directory by bytes, so the first element is the lowest-named
    // CIF. An empty list gives the empty string, which callers take as "no CIF".
    std::vector<std::string> cifs = glob(joinPath({top, name, "struct", "tmp", "*.cif"}));
    return cifs.empty() ? std::string() : cifs[0];
}

void logCIFSearch(const BasicOptions& o, const std::string& top, const std::string& name, const std::string& cif) {
    o.logf("Search for %s", joinPath({top, name, "struct", "tmp", "*.cif"}));
    if (!cif.empty()) o.logf("Reading %s", cif);
}

std::string findCIF(const BasicOptions& o, const std::string& top, const std::string& name) {
    // The search runs before the logging, so the "Reading" message appears only when a file was
    // found.
    std::string cif = firstCIF(top, name);
    logCIFSearch(o, top, name, cif);
    return cif;
}
