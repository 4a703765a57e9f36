// Path joining and cleaning, the invocation name and the shell-style
// pattern matcher (see paths.h). Pure text: no call into the system, so that
// the platform layer can build on it.
#include "paths.h"

#include "utf8.h"

namespace {

// True when cleaning would give the path back unchanged: no empty element
// but a leading root, no "." or ".." element, and every separator already
// the one written.
bool alreadyClean(std::string_view path, bool (*isSeparator)(char), char separator) {
    if (path.size() == 1 && path[0] == separator) return true;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !isSeparator(path[i])) continue;
        if (i < path.size() && path[i] != separator) return false;
        std::string_view e = path.substr(start, i - start);
        if (e.empty() ? i != 0 : (e == "." || e == "..")) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

std::string cleanPathWith(std::string_view path, bool (*isSeparator)(char), char separator) {
    if (path.empty()) return ".";
    if (alreadyClean(path, isSeparator, separator)) return std::string(path);
    bool rooted = isSeparator(path[0]);
    std::vector<std::string_view> elems;
    size_t dotdots = 0;  // leading ".." elements of a relative path
    size_t i = 0;
    while (i < path.size()) {
        size_t j = i;
        while (j < path.size() && !isSeparator(path[j])) ++j;
        std::string_view e = path.substr(i, j - i);
        i = j + 1;
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            if (elems.size() > dotdots) {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);
                ++dotdots;
            }
            continue;
        }
        elems.push_back(e);
    }
    std::string out(rooted ? 1 : 0, separator);
    for (size_t k = 0; k < elems.size(); ++k) {
        if (k > 0) out += separator;
        out += elems[k];
    }
    return out.empty() ? "." : out;
}

std::string cleanPath(std::string_view path) {
    return cleanPathWith(path, [](char c) { return c == '/'; }, '/');
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view e : elements) {
        if (e.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += e;
    }
    if (joined.empty()) return "";
    return cleanPath(joined);
}

std::string invocationName(std::string_view argv0) {
    while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
    if (argv0.empty()) return ".";  // also "/" alone, like a base name of the root
    size_t slash = argv0.rfind('/');
    if (slash != std::string_view::npos) argv0.remove_prefix(slash + 1);
    return std::string(argv0);
}

namespace {

// Length of the character at the start of s, and its code point. A byte
// that is not valid UTF-8 is a character of its own, which only that byte
// matches.
size_t nextChar(std::string_view s, char32_t& c) {
    utf8::Char ch = utf8::decodeOrByte(s);
    c = ch.code;
    return ch.length;
}

// Matches the character c against the set whose text begins at pos in p,
// right after its "[": sets matched and moves pos past the closing "]".
// False, with pos and matched meaningless, when the set is malformed.
bool matchSet(std::string_view p, size_t& pos, char32_t c, bool& matched) {
    bool negate = false;
    if (pos < p.size() && p[pos] == '^') {
        negate = true;
        ++pos;
    }
    bool in = false;
    size_t count = 0;
    for (;;) {
        if (pos >= p.size()) return false;
        if (p[pos] == ']' && count > 0) {
            ++pos;
            break;
        }
        char32_t lo, hi;
        if (p[pos] == '-' || p[pos] == ']') return false;
        pos += nextChar(p.substr(pos), lo);
        hi = lo;
        if (pos < p.size() && p[pos] == '-') {
            ++pos;
            if (pos >= p.size() || p[pos] == '-' || p[pos] == ']') return false;
            pos += nextChar(p.substr(pos), hi);
        }
        if (lo <= c && c <= hi) in = true;
        ++count;
    }
    matched = in != negate;
    return true;
}

// Checks the syntax of a pattern element.
bool wellFormed(std::string_view p) {
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '[') {
            size_t pos = i + 1;
            bool m;
            if (!matchSet(p, pos, 0, m)) return false;
            i = pos;
        } else {
            ++i;
        }
    }
    return true;
}

bool matchFrom(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0;
    // Backtracking point of the last "*".
    size_t starP = std::string_view::npos, starN = 0;
    while (ni < n.size() || pi < p.size()) {
        if (pi < p.size()) {
            char pc = p[pi];
            if (pc == '*') {
                starP = ++pi;
                starN = ni;
                continue;
            }
            if (ni < n.size()) {
                char32_t c;
                size_t clen = nextChar(n.substr(ni), c);
                if (pc == '?') {
                    ++pi;
                    ni += clen;
                    continue;
                }
                if (pc == '[') {
                    size_t pos = pi + 1;
                    bool m = false;
                    matchSet(p, pos, c, m);
                    if (m) {
                        pi = pos;
                        ni += clen;
                        continue;
                    }
                } else if (pc == n[ni]) {
                    ++pi;
                    ++ni;
                    continue;
                }
            }
        }
        // Mismatch: let the last "*" take one more character.
        if (starP != std::string_view::npos && starN < n.size()) {
            char32_t c;
            starN += nextChar(n.substr(starN), c);
            pi = starP;
            ni = starN;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

MatchResult matchPattern(std::string_view pattern, std::string_view name) {
    if (!wellFormed(pattern)) return MatchResult::BadPattern;
    return matchFrom(pattern, name) ? MatchResult::Match : MatchResult::NoMatch;
}

bool patternWellFormed(std::string_view pattern) { return wellFormed(pattern); }

bool matchesWellFormed(std::string_view pattern, std::string_view name) { return matchFrom(pattern, name); }
