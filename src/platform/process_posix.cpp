#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format.h"
#include "platform/process.h"

namespace platform {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writes the whole buffer, for the child's report of a failed start.
void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

Error findProgram(const std::string& name, std::string& path) {
    const char* env = std::getenv("PATH");
    std::string list = env ? env : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;  // only absolute entries
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
        if (isExecutableFile(candidate)) {
            path = candidate;
            return Error();
        }
    }
    return errorf("program %s not found in the absolute entries of PATH", name);
}

Error runProgram(const std::string& path, const std::string& arg, const std::string& dir, std::string& output) {
    output.clear();
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return errorf("pipe: %s", std::strerror(errno));
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int code = errno;
        ::close(out[0]);
        ::close(out[1]);
        return errorf("pipe: %s", std::strerror(code));
    }
    std::string name = path.substr(path.rfind('/') + 1);
    std::vector<char*> argv = {name.data(), const_cast<char*>(arg.c_str()), nullptr};

    pid_t pid = ::fork();
    if (pid < 0) {
        int code = errno;
        for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
        return errorf("fork: %s", std::strerror(code));
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        struct Failure {
            int step;
            int code;
        } failure{0, 0};
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
            ::dup2(out[1], STDOUT_FILENO) < 0) {
            failure = {1, errno};
        } else if (::chdir(dir.c_str()) != 0) {
            failure = {2, errno};
        } else {
            ::signal(SIGPIPE, SIG_DFL);
            ::execv(path.c_str(), argv.data());
            failure = {3, errno};
        }
        writeAll(report[1], &failure, sizeof failure);
        ::_exit(127);
    }

    ::close(out[1]);
    ::close(report[1]);
    // Drain the child's output while it runs.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    struct {
        int step;
        int code;
    } failure{0, 0};
    ssize_t got;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errorf("wait: %s", std::strerror(errno));
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        output.clear();
        switch (failure.step) {
        case 2:
            return errorf("chdir %s: %s", dir, std::strerror(failure.code));
        case 3:
            return errorf("could not start %s: %s", path, std::strerror(failure.code));
        default:
            return errorf("could not prepare the standard streams of %s: %s", path, std::strerror(failure.code));
        }
    }
    if (WIFSIGNALED(status)) {
        output.clear();
        return errorf("%s was killed by signal %d (%s)", path, WTERMSIG(status), ::strsignal(WTERMSIG(status)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        output.clear();
        return errorf("exit status %d", WEXITSTATUS(status));
    }
    return Error();
}

}  // namespace platform
