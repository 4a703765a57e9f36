// Path joining and cleaning, and the invocation name, on arbitrary text.
// Cleaning is idempotent and leaves no empty or "." element, ".." only at
// the start of a relative path; joining is cleaning of the non-empty
// elements joined with "/".
//
// Input: up to four elements separated by NUL bytes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "paths.h"

namespace {

void checkClean(std::string_view path, const std::string& c, char sep) {
    FUZZ_CHECK(!c.empty());
    if (c == ".") return;
    bool rooted = c[0] == sep;
    if (c.size() == 1 && rooted) return;
    FUZZ_CHECK(c.back() != sep);
    std::vector<std::string_view> elems = fuzz::split(std::string_view(c).substr(rooted ? 1 : 0), std::string_view(&sep, 1));
    bool leading = true;
    for (std::string_view e : elems) {
        FUZZ_CHECK(!e.empty() && e != ".");
        if (e == "..") {
            FUZZ_CHECK(!rooted && leading);
        } else {
            leading = false;
        }
    }
    // A rooted path stays rooted, a relative one relative.
    FUZZ_CHECK(rooted == (!path.empty() && (path[0] == '/' || (sep == '\\' && path[0] == '\\'))));
}

bool slashOrBackslash(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts = fuzz::split(in, std::string_view("\0", 1));
    if (parts.size() > 4) return 0;

    std::string c = cleanPath(in);
    FUZZ_CHECK(cleanPath(c) == c);
    checkClean(in, c, '/');

    std::string w = cleanPathWith(in, slashOrBackslash, '\\');
    FUZZ_CHECK(w.find('/') == std::string::npos);
    FUZZ_CHECK(cleanPathWith(w, slashOrBackslash, '\\') == w);
    checkClean(in, w, '\\');

    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    std::string j;
    switch (parts.size()) {
    case 1: j = joinPath({parts[0]}); break;
    case 2: j = joinPath({parts[0], parts[1]}); break;
    case 3: j = joinPath({parts[0], parts[1], parts[2]}); break;
    default: j = joinPath({parts[0], parts[1], parts[2], parts[3]}); break;
    }
    FUZZ_CHECK(j == (joined.empty() ? std::string() : cleanPath(joined)));

    std::string name = invocationName(in);
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('/') == std::string::npos);
    if (in.find('/') == std::string_view::npos && !in.empty()) FUZZ_CHECK(name == in);
    return 0;
}
