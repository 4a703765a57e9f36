// The cell table: unit cell, uncertainties, volume and merging R factor of
// every dataset, and the dataset walk, identifier rule and report sink that
// the line report shares.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <utility>
#include <string_view>

#include "basic.h"
#include "output.h"
#include "platform/fs.h"

namespace re2 {
class RE2;
}

struct CellOptions : BasicOptions {
    CellOptions();
    ~CellOptions();
    CellOptions(const CellOptions&) = delete;
    CellOptions& operator=(const CellOptions&) = delete;

    std::string Dir;  // top directory, one sub-directory per dataset
    std::string Re;   // regular expression for identifiers
    std::string Out;  // output file; standard output when empty

    std::string id;                 // identifier of the dataset at hand
    std::array<double, 15> values{};  // a, ae, b, be, c, ce, alpha, alphae, beta, betae,
                                      // gamma, gammae, v, ve, rfactor
    std::unique_ptr<re2::RE2> re;   // compiled Re; absent when Re is empty
    platform::File out;             // the report's file
    std::unique_ptr<BufWriter> buf; // 4096-byte writer over out
    // Every dataset with its CIF (empty when it has none), when they were
    // searched for before the walk; the walk then reports from here.
    std::vector<std::pair<std::string, std::string>> found;
    bool searched = false;

    void run();

    // Reads the cell items of one CIF into values.
    Error readCIF(const std::string& name);

    void compileRe();
    void parseRegex(const std::string& name);
    void createBuf();
    // The CIF of a dataset that is the file path names (by any name or
    // link), or empty; fills found on the way. Only an existing path can be
    // one; a top directory that cannot be listed is left to the walk.
    std::string cifNamedBy(const std::string& path);
    void closeBuf();

    // Writes report text; a failed write ends the program.
    void emit(std::string_view text);

    // Lists Dir (a failure ends the program), writes header when it is not
    // empty, then visits every dataset directory in name order: finds its
    // CIF, logs notFound when there is none, otherwise sets id and calls
    // visit with the CIF's path.
    void walk(std::string_view header, std::string_view notFound,
              const std::function<void(const std::string& cif)>& visit);
};
