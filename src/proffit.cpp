// The PROFFIT macro: four CR LF lines per dataset that select its experiment
// and run PROFFIT on it.
#include "proffit.h"

#include <string_view>
#include <vector>

#include "datasets.h"
#include "output.h"
#include "paths.h"
#include "platform/fs.h"

namespace {

constexpr std::string_view kRunSuffix = ".run";

}  // namespace

std::string ProffitOptions::runfile(const std::string& dir) const {
    // The first match in name order is the lowest matching name: no sorted
    // list is needed.
    std::string first;
    bool found = false;
    Error e = platform::visitDir(dir, [&](std::string_view name, bool isDir) {
        if (isDir || !name.ends_with(kRunSuffix)) return;
        if (!found || name < first) {
            first.assign(name);
            found = true;
        }
    });
    if (e) {
        logf("Skipping %s: %s", dir, e);
        return std::string();
    }
    if (!found) return std::string();
    return first.substr(0, first.size() - kRunSuffix.size());
}

void ProffitOptions::run() {
    // The absolute form comes back cleaned by the platform's rules.
    std::string absolute;
    if (platform::absolutePath(Dir.empty() ? "." : Dir, absolute)) absolute.clear();  // the listing names the failure
    Dir = absolute;

    std::vector<std::string> datasets = datasetNames(Dir);

    std::string name = joinPath({Dir, Name});
    platform::File mac;
    if (Error e = mac.create(name)) fatal("Could not create file %s: %s", name, e);
    BufWriter w(mac);
    auto put = [&](std::string_view text) {
        if (Error e = w.write(text)) fatal("Could not write file %s: %v", name, e);
    };

    std::string pf = platform::cleanPlatformPath(joinPath({Dir, "proffitbatch"}));
    const std::string pfLine = format("XX PROFFIT FILE \"%s\"", pf);  // the same for every dataset
    for (const std::string& dataset : datasets) {
        std::string dir = platform::cleanPlatformPath(joinPath({Dir, dataset}));
        std::string experiment = runfile(dir);
        logf("Append %s", dir);
        put("XX SAVEUB");
        put(kLineEnd);
        put(format("XX SELECTEXPNOGUI \"%s\"", platform::cleanPlatformPath(joinPath({dir, experiment}))));
        put(kLineEnd);
        put("XX RECALLUB");
        put(kLineEnd);
        put(pfLine);
        put(kLineEnd);
    }

    if (Error e = w.finish()) fatal("Could not write file %s: %v", name, e);
}
