// Floor of the proffit command: the macro visiting every dataset's
// experiment. Usage: floor_proffit ABSOLUTE_DIR MACRO_NAME
#include "floor.h"

using namespace floor_;

// Writes, into MACRO_NAME inside the absolute DIR, four CRLF-ended macro lines per dataset
// directory in byte order, selecting the experiment named by the lowest non-directory .run file
// with its suffix cut, or the dataset directory itself when there is none.
int main(int argc, char** argv) {
    if (argc < 3 || argv[1][0] != '/') return 2;
    std::string top = argv[1];
    std::vector<Entry> entries;
    if (!listSorted(top, entries)) return 1;
    int fd = ::open((top + "/" + argv[2]).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    {
        // The inner block lets Out flush in its destructor before the descriptor is closed.
        Out out(fd);
        std::string pf = top + "/proffitbatch";
        for (const Entry& e : entries) {
            if (!e.dir) continue;
            std::string dir = top + "/" + e.name;
            std::string run = lowestWithSuffix(dir, ".run", true);
            std::string exp = run.empty() ? dir : dir + "/" + run.substr(0, run.size() - 4);
            if (run == ".run") exp = dir;
            out.put("XX SAVEUB\r\nXX SELECTEXPNOGUI \"" + exp + "\"\r\nXX RECALLUB\r\nXX PROFFIT FILE \"" + pf + "\"\r\n");
        }
    }
    ::close(fd);
    return 0;
}
