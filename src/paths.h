// Paths: joining, lexical cleaning, the invocation name, and shell-style
// file-name patterns, as text (glob.h finds the files).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Lexical cleaning with "/" as the only separator: runs of "/" become one,
// "." elements go, ".." removes the element before it (or stays at the start
// of a relative path, and goes after a leading "/"), a trailing "/" goes,
// and an empty result becomes ".". A backslash is an ordinary character.
std::string cleanPath(std::string_view path);

// The same cleaning with the given separators: isSeparator tells them,
// separator is written between the elements of the result.
std::string cleanPathWith(std::string_view path, bool (*isSeparator)(char), char separator);

// The non-empty elements joined with "/", then cleaned.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The program's name as the user invoked it: argument 0 without trailing
// "/" characters and without everything up to its last "/"; "." when empty.
std::string invocationName(std::string_view argv0);

enum class MatchResult { Match, NoMatch, BadPattern };

// Shell-style matching of one name against one pattern element: "*" any run
// of characters, "?" any one character, "[...]" a set of characters and
// ranges ("[^...]" its complement). Byte-exact and case-sensitive; a leading
// "." is not special and a backslash is an ordinary character. A malformed
// pattern is reported whether or not the name would have matched.
MatchResult matchPattern(std::string_view pattern, std::string_view name);

// The two halves of matchPattern, for a caller that matches many names
// against one pattern: the check, and the match of a checked pattern.
bool patternWellFormed(std::string_view pattern);
bool matchesWellFormed(std::string_view pattern, std::string_view name);
