// The dataset tree as every command walks it: the dataset directories of the
// top directory, each dataset's CIF, and the opening of a CIF for reading.
#pragma once

#include <string>
#include <vector>

#include "basic.h"
#include "error.h"
#include "platform/fs.h"
#include "text.h"

// The names of the directories in top (not links to them), in byte order.
// A top directory that cannot be listed ends the program.
std::vector<std::string> datasetNames(const std::string& top);

// The CIF of the dataset name in top: the lowest-named *.cif file in
// <top>/<name>/struct/tmp, or empty when there is none. Logs the search,
// and the reading when a CIF is found, as verbose messages of the command
// o; the caller says what is missing.
std::string findCIF(const BasicOptions& o, const std::string& top, const std::string& name);

// The same search without messages, and the messages of a search that
// found cif (empty: none), for a caller that searched before it reports.
std::string firstCIF(const std::string& top, const std::string& name);
void logCIFSearch(const BasicOptions& o, const std::string& top, const std::string& name, const std::string& cif);

// A CIF opened for reading line by line: open(path), then lines.next(...).
struct CIFLines {
    platform::File file;
    LineReader lines{file};

    // Opens a regular file, so that a FIFO or device never holds the run.
    Error open(const std::string& path) { return file.openReadRegular(path); }
};
