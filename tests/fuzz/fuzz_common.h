// Shared helpers of the fuzz targets: a scratch directory for the functions
// that take paths, and a check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Stops the run when a property does not hold; libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace fuzz {

// A directory of this process under the system's temporary directory,
// removed with its files at exit.
const std::string& scratchDir();

// The path of a file called name in scratchDir().
std::string scratchPath(const std::string& name);

// Writes data as the whole content of path; aborts when that fails.
void writeFile(const std::string& path, std::string_view data);

// The whole content of path; aborts when it cannot be read.
std::string readFile(const std::string& path);

// Cuts data at every occurrence of sep into at least one piece.
std::vector<std::string_view> split(std::string_view data, std::string_view sep);

// The lines of text by the line-reading rule, worked out the plain way:
// cut at LF, one CR before the LF goes with it, a single CR at the end of a
// last line without LF goes too. Lines longer than the limit end the list;
// tooLong tells whether that happened.
std::vector<std::string> referenceLines(std::string_view text, size_t limit, bool& tooLong);

}  // namespace fuzz
