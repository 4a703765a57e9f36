// A file whose reading fails part of the way through. The system's read is
// replaced in this test program by one that passes every call on, except
// for the one file chosen here: that file yields its first bytes and then
// an input/output error. POSIX systems only.
#ifndef _WIN32

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "line.h"
#include "platform/fs.h"
#include "text.h"

namespace {

struct FailingFile {
    bool armed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t good = 0;       // bytes read before the error
    size_t delivered = 0;
} failing;

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    struct stat st;
    if (!failing.armed || ::fstat(fd, &st) != 0 || st.st_dev != failing.dev || st.st_ino != failing.ino)
        return next(fd, buf, count);
    if (failing.delivered == failing.good) {
        errno = EIO;
        return -1;
    }
    ssize_t got = next(fd, buf, std::min(count, failing.good - failing.delivered));
    if (got > 0) failing.delivered += static_cast<size_t>(got);
    return got;
}

namespace {

namespace fs = std::filesystem;

// The reader asks for 16 KiB at a time; the file breaks right after the
// first such chunk, which ends in the middle of a line.
constexpr size_t kFirstChunk = 16 * 1024;

class ReadFailure : public ::testing::Test {
protected:
    void SetUp() override {
        path = (fs::temp_directory_path() /
                ("scx-readfail-" + std::to_string(::getpid()) + ".cif")).string();
        for (int i = 0; text.size() <= kFirstChunk + 100; ++i) text += "line " + std::to_string(10000 + i) + "\n";
        whole = kFirstChunk / 11;  // lines of 11 bytes wholly inside the first chunk
        platform::File out;
        ASSERT_FALSE(out.create(path));
        ASSERT_FALSE(out.write(text));
        ASSERT_FALSE(out.close());
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        failing = {true, st.st_dev, st.st_ino, kFirstChunk, 0};
    }
    void TearDown() override {
        failing = {};
        fs::remove(path);
    }

    std::string path, text;
    size_t whole = 0;
};

TEST_F(ReadFailure, NoLineIsHandedOutPastTheFailedRead) {
    platform::File in;
    ASSERT_FALSE(in.openRead(path));
    LineReader reader(in);
    size_t count = 0;
    std::string_view line;
    while (reader.next(line)) {
        EXPECT_EQ(line, "line " + std::to_string(10000 + count)) << count;
        ++count;
    }
    // The part of a line that the first chunk ends with is not a line.
    EXPECT_EQ(count, whole);
    EXPECT_EQ(reader.err().text(), "read " + path + ": " + std::strerror(EIO));
    EXPECT_FALSE(reader.next(line));  // and the reader stays stopped
}

TEST_F(ReadFailure, TheCommandsReadersReportIt) {
    LineOptions o;
    o.Line = static_cast<int64_t>(whole);  // the last whole line comes
    EXPECT_FALSE(o.readCIF(path));
    EXPECT_EQ(o.line, "line " + std::to_string(10000 + whole - 1));

    failing.delivered = 0;
    o.Line = static_cast<int64_t>(whole) + 1;  // the cut one does not
    EXPECT_EQ(o.readCIF(path).text(), "read " + path + ": " + std::strerror(EIO));

    failing.delivered = 0;
    CellOptions c;
    EXPECT_EQ(c.readCIF(path).text(), "could not read line in " + path + ": read " + path + ": " + std::strerror(EIO));
}

}  // namespace

#endif  // _WIN32
