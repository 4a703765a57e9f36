// The platform layer's own path rules and directory listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef SCX_WRAP_READDIR
#include <dirent.h>

// readdir as the file system gives it, or with every entry's type withheld
// (DT_UNKNOWN), as from a file system that gives none: the unit tests link
// with readdir wrapped (tests/CMakeLists.txt).
static bool withholdTypes = false;
static int withheld = 0;
extern "C" struct dirent* __real_readdir(DIR* d);
extern "C" struct dirent* __wrap_readdir(DIR* d) {
    struct dirent* e = __real_readdir(d);
    if (e && withholdTypes) {
        e->d_type = DT_UNKNOWN;
        ++withheld;
    }
    return e;
}
#endif

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Windows separates with "/" and the backslash, writes the backslash, and
// keeps a drive letter or a server-and-share prefix out of the cleaning;
// elsewhere "/" is the only separator and nothing is a volume name.
TEST(Platform, CleaningAndVolumeNames) {
    struct Case {
        const char* path;
        const char* windows;
        size_t volume;  // on Windows
        const char* posix;
    } cases[] = {
        {"C:\\data\\A1", "C:\\data\\A1", 2, "C:\\data\\A1"},
        {"C:/data/./x/../A1/", "C:\\data\\A1", 2, "C:/data/A1"},
        {"c:/", "c:\\", 2, "c:"},
        {"C:\\/A1", "C:\\A1", 2, "C:\\/A1"},  // a drive root joined with "/": one separator
        {"C:\\data/A1", "C:\\data\\A1", 2, "C:\\data/A1"},  // clean but for the separator written
        {"C:\\..\\A1", "C:\\A1", 2, "C:\\..\\A1"},
        {"C:", "C:.", 2, "C:"},
        {"C:x\\..\\..\\y", "C:..\\y", 2, "C:x\\..\\..\\y"},  // drive-relative
        {"1:\\x", "1:\\x", 0, "1:\\x"},
        {"\\\\server\\share\\top\\..\\A1", "\\\\server\\share\\A1", 14, "\\\\server\\share\\top\\..\\A1"},
        {"//server/share/./top/", "\\\\server\\share\\top", 14, "/server/share/top"},
        {"\\\\server\\share", "\\\\server\\share", 14, "\\\\server\\share"},
        {"//server/share/..", "\\\\server\\share\\", 14, "/server"},
        {"\\\\server", "\\server", 0, "\\\\server"},  // no share: a rooted path
        {"\\\\server\\\\share", "\\server\\share", 0, "\\\\server\\\\share"},
        {"\\\\?\\C:\\x\\..", "\\\\?\\C:\\", 6, "\\\\?\\C:\\x\\.."},
        {"/a/../../b", "\\b", 0, "/b"},
        {"a\\..\\..\\b", "..\\b", 0, "a\\..\\..\\b"},
        {"Probe ä/試料", "Probe ä\\試料", 0, "Probe ä/試料"},
        {"", ".", 0, "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::cleanPlatformPath(c.path), kWindows ? c.windows : c.posix) << c.path;
        EXPECT_EQ(platform::volumeNameLength(c.path), kWindows ? c.volume : 0) << c.path;
    }
}

// Files that the program finds itself: only regular files are opened, a
// FIFO without a writer does not block, and nothing else is truncated.
#ifndef _WIN32
// The lowest free file descriptor: a file left open holds it.
int lowestFreeDescriptor() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// A file moved in by assignment belongs to its new holder, which closes it
// (over thousands of datasets a leaked handle per file would run out).
TEST(Platform, MoveAssignedFileIsClosedByItsNewHolder) {
    const int before = lowestFreeDescriptor();
    {
        platform::File a;
        ASSERT_FALSE(a.openRead("/dev/null"));
        platform::File b;
        b = std::move(a);
        EXPECT_TRUE(b.isOpen());
        EXPECT_FALSE(a.isOpen());
    }
    EXPECT_EQ(lowestFreeDescriptor(), before);
}
#endif

TEST(Platform, FoundFilesMustBeRegular) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("scx-regular-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "file", std::ios::binary) << "old text";
    auto at = [&](const char* name) { return (dir / name).string(); };
    auto readAll = [](platform::File& f) {
        std::string text;
        char buf[64];
        size_t got = 0;
        while (!f.read(buf, sizeof buf, got) && got > 0) text.append(buf, got);
        return text;
    };

    platform::File f;
    ASSERT_FALSE(f.openReadRegular(at("file")));
    EXPECT_EQ(readAll(f), "old text");
    f.close();
    ASSERT_FALSE(f.createRegular(at("file")));  // truncated
    ASSERT_FALSE(f.write("new"));
    f.close();
    ASSERT_FALSE(f.openReadRegular(at("file")));
    EXPECT_EQ(readAll(f), "new");
    f.close();
    ASSERT_FALSE(f.createRegular(at("fresh")));  // created
    f.close();
    EXPECT_TRUE(fs::is_regular_file(dir / "fresh"));

    std::vector<std::string> refused = {"sub"};
#ifndef _WIN32
    fs::create_symlink("/dev/null", dir / "null");
    refused.push_back("null");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
    refused.push_back("fifo");
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    refused.push_back("to-fifo");
#endif
    for (const std::string& name : refused) {
        std::string path = at(name.c_str());
        EXPECT_EQ(f.openReadRegular(path).text(), "open " + path + ": not a regular file");
        EXPECT_EQ(f.createRegular(path).text(), "open " + path + ": not a regular file");
        EXPECT_FALSE(f.isOpen());
    }
#ifndef _WIN32
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_symlink(dir / "null"));
#endif
    fs::remove_all(dir);
}

#ifdef SCX_WRAP_READDIR
// Where the file system gives no entry types, each entry is looked at
// itself: a directory is one, a link to a directory is not.
TEST(Platform, DirectoriesKnownWithoutEntryTypes) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("scx-untyped-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "file") << "x";
    fs::create_directory_symlink(dir / "sub", dir / "link");
    std::vector<platform::DirEntry> entries;
    withholdTypes = true;
    withheld = 0;
    Error e = platform::listDir(dir.string(), entries);
    withholdTypes = false;
    fs::remove_all(dir);
    ASSERT_FALSE(e) << e.text();
    EXPECT_GE(withheld, 3);  // the wrap took effect
    ASSERT_EQ(entries.size(), 3u);
    const char* names[] = {"file", "link", "sub"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].isDir, i == 2) << names[i];
    }
}
#endif

#ifdef _WIN32
// "C:" alone is the current directory of drive C, as the system reads it.
TEST(Platform, DriveLetterAloneListsTheCurrentDirectory) {
    namespace fs = std::filesystem;
    fs::path before = fs::current_path();
    fs::path dir = fs::temp_directory_path() / ("scx-drive-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    const std::string drive = dir.string().substr(0, 2);
    if (drive[1] != ':') GTEST_SKIP() << "the temporary directory has no drive letter";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "file") << "x";
    fs::current_path(dir);
    std::vector<platform::DirEntry> entries;
    Error e = platform::listDir(drive, entries);
    fs::current_path(before);
    fs::remove_all(dir);
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "file");
    EXPECT_FALSE(entries[0].isDir);
    EXPECT_EQ(entries[1].name, "sub");
    EXPECT_TRUE(entries[1].isDir);
}
#endif

#ifndef _WIN32
// A working directory longer than the 4096 bytes first offered to the
// system for its name.
TEST(Platform, AbsolutePathUnderADeepWorkingDirectory) {
    namespace fs = std::filesystem;
    const fs::path before = fs::current_path();
    const fs::path base =
        fs::temp_directory_path() / ("scx-deep-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directory(base);
    fs::current_path(base);
    std::string want = fs::current_path().string();
    const std::string element(200, 'd');
    int depth = 0;
    for (; want.size() <= 5000; ++depth) {
        fs::create_directory(element);
        fs::current_path(element);  // one step at a time: the whole path is too long to name
        want += "/" + element;
    }
    std::string got;
    Error e = platform::absolutePath("x", got);
    for (; depth > 0; --depth) {
        fs::current_path("..");
        fs::remove(element);
    }
    fs::current_path(before);
    fs::remove(base);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(got, want + "/x");
}
#endif

}  // namespace
