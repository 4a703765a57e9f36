// The file-name pattern matcher on arbitrary patterns and names, and glob
// over a small directory that must list exactly the names that match.
// Differential on plain ASCII against the C library's fnmatch, where the
// two pattern languages agree.
//
// Input: the pattern, a NUL byte, the name.
#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "glob.h"
#include "paths.h"

namespace {

const std::vector<std::string>& names() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> l = {"a.cif", "B.cif", ".h.cif", "x[1].cif", "\xc3\xbc.cif", "a b", "-", "]",
                                      "^x", "back\\slash", "ab", "abc.CIF", "*"};
        for (const std::string& n : l) fuzz::writeFile(fuzz::scratchPath(n), "");
        std::sort(l.begin(), l.end());
        return l;
    }();
    return list;
}

bool plainAscii(std::string_view s) {
    for (char c : s)
        if (c <= 0) return false;
    return true;
}

// Whether fnmatch reads the pattern as this matcher does: no character
// classes or collating elements, no "!" complement.
bool comparable(std::string_view p) {
    for (std::string_view bad : {"[!", "[:", "[=", "[."})
        if (p.find(bad) != std::string_view::npos) return false;
    return true;
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    std::string_view pattern = in.substr(0, nul);
    std::string_view name = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

    MatchResult r = matchPattern(pattern, name);
    if (r == MatchResult::BadPattern) {
        // Malformed whatever the name.
        FUZZ_CHECK(matchPattern(pattern, "") == MatchResult::BadPattern);
    } else {
        FUZZ_CHECK(matchPattern(pattern, pattern) == MatchResult::Match || hasMeta(pattern));
        if (plainAscii(pattern) && plainAscii(name) && comparable(pattern)) {
            std::string p(pattern), n(name);
            int f = fnmatch(p.c_str(), n.c_str(), FNM_NOESCAPE);
            FUZZ_CHECK(f == 0 || f == FNM_NOMATCH);
            FUZZ_CHECK((r == MatchResult::Match) == (f == 0));
        }
    }
    FUZZ_CHECK(matchPattern("*", name) == MatchResult::Match);

    // glob over the fixed directory: exactly the names that match, in order.
    if (hasMeta(pattern) && pattern.find('/') == std::string_view::npos) {
        std::vector<std::string> want;
        if (r != MatchResult::BadPattern)
            for (const std::string& n : names())
                if (matchPattern(pattern, n) == MatchResult::Match) want.push_back(fuzz::scratchPath(n));
        FUZZ_CHECK(glob(fuzz::scratchPath(std::string(pattern))) == want);
    }
    return 0;
}
