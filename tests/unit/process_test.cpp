// Starting a program: standard streams, working directory and the errors of
// each way a start can fail.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

TEST(Process, StreamsDirectoryAndFailures) {
    fs::path tmp = fs::temp_directory_path() /
                   ("scx-process-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(tmp / "work dir");
    std::ofstream(tmp / "plain") << "x";
    std::ofstream(tmp / "script") << "not a program\n";
    const std::string work = fs::canonical(tmp / "work dir").string();
    const std::string plain = (tmp / "plain").string();
    const std::string script = (tmp / "script").string();
    ::chmod(script.c_str(), 0755);
    const std::string missing = (tmp / "missing").string();

    struct Case {
        std::string program, arg, dir;
        std::string output;  // on success
        std::string error;   // empty for success
        bool startFailure = false;
    } cases[] = {
        {"/bin/pwd", "-P", work, work + "\n", ""},            // runs in the given directory
        {"/bin/cat", "-", work, "", ""},                       // standard input is at its end at once
        {"/bin/ls", missing, work, "", "exit status 2"},       // its complaint goes to the null device
        {"/bin/pwd", "-P", missing, "", "chdir " + missing + ": No such file or directory"},
        {"/bin/pwd", "-P", plain, "", "chdir " + plain + ": Not a directory"},
        {plain, "x", work, "", "could not start " + plain + ": Permission denied", true},
        {script, "x", work, "", "could not start " + script + ": Exec format error", true},
    };
    // Under Valgrind (scripts/memcheck.sh sets SCX_MEMCHECK) the spawn is a
    // fork and exec of Valgrind's own, whose child can only end with status
    // 127 when the program cannot be started: the failures the spawn itself
    // reports show only without it.
    const bool memcheck = std::getenv("SCX_MEMCHECK") != nullptr;
    for (const Case& c : cases) {
        if (memcheck && c.startFailure) continue;
        std::string output = "left over";
        Error e = platform::runProgram(c.program, c.arg, c.dir, output);
        EXPECT_EQ(e ? e.text() : "", c.error) << c.program << " " << c.arg << " in " << c.dir;
        EXPECT_EQ(output, c.output) << c.program << " " << c.arg;
    }
    fs::remove_all(tmp);
}

// A signal whose handler does not restart system calls interrupts the wait
// for the program's output: the output is read on to its end all the same.
TEST(Process, OutputIsReadOnThroughSignals) {
    fs::path tmp = fs::temp_directory_path() /
                   ("scx-signals-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(tmp);
    const std::string script = (tmp / "signals").string();
    std::ofstream(script) << "#!/bin/sh\n"
                             "for i in 1 2 3 4 5 6 7 8 9 10; do kill -USR1 $PPID; sleep 0.02; done\n"
                             "echo done\n";
    ::chmod(script.c_str(), 0755);
    struct sigaction quiet = {}, old = {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
    std::string output;
    Error e = platform::runProgram(script, "x", tmp.string(), output);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(e ? e.text() : "", "");
    EXPECT_EQ(output, "done\n");
    fs::remove_all(tmp);
}

}  // namespace

#endif
