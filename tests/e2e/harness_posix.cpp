#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "harness.h"

extern char** environ;

namespace e2e {

namespace {

// Reads both descriptors to their end into the two texts, closing them,
// then waits for the child: its exit status, or 128 plus the signal.
int collect(pid_t pid, int first, std::string& firstText, int second, std::string& secondText) {
    struct pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    std::string* sinks[2] = {&firstText, &secondText};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult run(const RunSpec& spec) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (spec.outputReaderGone) {
        // Closed before the child exists, so that its first write fails.
        ::close(out[0]);
        out[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    std::string exe = spec.exe.empty() ? toolPath() : spec.exe;
    std::vector<std::string> argvStore;
    // With SCX_E2E_VALGRIND naming a directory, the tool runs under
    // Valgrind's memcheck, with its report in that directory and exit
    // status 99 on any error. Memcheck hands the program the path it was
    // given as argument 0, so the tool is started through a link whose path
    // ends in the argument 0 wanted. Other programs (a shell that starts the
    // tool itself, with limits of its own) run as they are.
    if (underValgrind() && spec.exe.empty()) {
        static int runs = 0;
        std::string logs = std::getenv("SCX_E2E_VALGRIND");
        std::string name = spec.argv0;
        while (!name.empty() && name.back() == '/') name.pop_back();
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
        std::string program = exe;
        if (!name.empty()) {
            auto link = std::filesystem::path(logs) /
                        ("argv0-" + std::to_string(::getpid()) + "-" + std::to_string(++runs)) / name;
            std::filesystem::create_directories(link.parent_path());
            std::filesystem::create_symlink(exe, link);
            program = link.string();
        }
        argvStore = {"valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                     "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
                     "--track-origins=yes", "--suppressions=" + std::string(SCX_SOURCE_DIR) + "/scripts/memcheck.supp",
                     "--log-file=" + logs + "/memcheck.%p.log", program};
        exe = "/usr/bin/valgrind";
    } else {
        argvStore.push_back(spec.argv0);
    }
    argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = spec.cwd.string();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        for (auto& [k, v] : spec.env) {
            if (v.empty()) {
                ::unsetenv(k.c_str());
            } else {
                ::setenv(k.c_str(), v.c_str(), 1);
            }
        }
        // SIGPIPE as a shell would leave it, whatever the test runner did.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    RunResult r;
    r.status = collect(pid, out[0], r.out, err[0], r.err);
    return r;
}

TerminalRunResult runOnTerminal(const RunSpec& spec, int columns, bool outputOnTerminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("open pseudo-terminal");
    // Raw: the bytes arrive as written, without LF turned into CR LF.
    struct termios tio;
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = static_cast<unsigned short>(columns);
    ::ioctl(master, TIOCSWINSZ, &ws);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    std::string exe = spec.exe.empty() ? toolPath() : spec.exe;
    std::vector<std::string> argvStore;
    argvStore.push_back(spec.argv0);
    argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string cwd = spec.cwd.string();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        for (auto& [k, v] : spec.env) {
            if (v.empty()) {
                ::unsetenv(k.c_str());
            } else {
                ::setenv(k.c_str(), v.c_str(), 1);
            }
        }
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(outputOnTerminal ? slave : out[1], 1);
        ::dup2(slave, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(out[1]);
    TerminalRunResult r;
    // The terminal's side reads EIO once no one holds the other side open.
    r.status = collect(pid, master, r.terminal, out[0], r.out);
    return r;
}

std::string sysError(int posixCode, unsigned long) { return std::strerror(posixCode); }

std::string native(std::string path) { return path; }

bool onWindows() { return false; }

bool underValgrind() {
    const char* dir = std::getenv("SCX_E2E_VALGRIND");
    return dir && *dir;
}

bool makeDirLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

}  // namespace e2e
