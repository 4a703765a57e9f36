// Finding files by shell-style pattern (see glob.h): the pattern matcher of
// paths.h over the names that the platform layer lists.
#include "glob.h"

#include <algorithm>

#include "paths.h"
#include "platform/fs.h"

namespace {

bool isMeta(char c) { return c == '*' || c == '?' || c == '['; }

bool hasMeta(std::string_view s) {
    for (char c : s)
        if (isMeta(c)) return true;
    return false;
}

// The common last element "*.cif": a "*" and then ASCII text without
// pattern characters. Such a pattern matches exactly the names that end in
// that text, since an ASCII byte always begins a character of its own.
bool isStarSuffix(std::string_view p) {
    if (p.empty() || p[0] != '*') return false;
    for (char c : p.substr(1))
        if (isMeta(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void globIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
    std::vector<std::string> names;
    if (platform::readNames(dir, names)) return;
    // Only the matches need sorting.
    if (isStarSuffix(pattern)) {
        std::string_view suffix = pattern.substr(1);
        std::erase_if(names, [suffix](const std::string& name) { return !name.ends_with(suffix); });
    } else {
        std::erase_if(names, [pattern](const std::string& name) { return !matchesWellFormed(pattern, name); });
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        out.push_back(platform::cleanPlatformPath(dir + platform::pathSeparator() + name));
}

std::vector<std::string> globChecked(const std::string& pattern) {
    std::vector<std::string> out;
    if (!hasMeta(pattern)) {
        if (platform::exists(pattern)) out.push_back(pattern);
        return out;
    }
    // Split into the directory part and the last element.
    size_t vol = platform::volumeNameLength(pattern);
    size_t cut = pattern.size();
    while (cut > vol && !platform::isPathSeparator(pattern[cut - 1])) --cut;
    std::string dir = pattern.substr(0, cut);
    std::string file = pattern.substr(cut);
    if (dir.empty()) {
        dir.assign(1, '.');
    } else if (dir.size() > vol + 1) {
        dir.pop_back();  // the separator before the last element
    }
    if (!hasMeta(std::string_view(dir).substr(vol))) {
        globIn(dir, file, out);
        return out;
    }
    if (dir == pattern) return out;
    for (const std::string& d : globChecked(dir)) globIn(d, file, out);
    return out;
}

}  // namespace

std::vector<std::string> glob(const std::string& pattern) {
    if (!patternWellFormed(pattern)) return {};
    return globChecked(pattern);
}
