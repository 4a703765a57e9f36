// Finding files by shell-style pattern. Above the platform layer, which it
// asks for the names in a directory; the matching itself is paths.h's.
#pragma once

#include <string>
#include <vector>

// The paths in the file system that match pattern, in ascending byte order of
// name within each directory. Pattern characters may stand in any element. A
// malformed pattern, a missing or unreadable directory and no matching name
// all give an empty list.
std::vector<std::string> glob(const std::string& pattern);
