// Finding and running an outside program on POSIX systems (see process.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format.h"
#include "platform/process.h"

// posix_spawn can set the child's working directory from glibc 2.29 on.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
#define SCX_HAVE_SPAWN_CHDIR 1
#else
#define SCX_HAVE_SPAWN_CHDIR 0
#endif

namespace platform {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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

namespace {

// Reads the child's output to its end, while the child runs.
void drain(int fd, std::string& output) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
    }
}

// Waits for the child and turns its end into the error the caller reports.
Error reap(pid_t pid, const std::string& path, std::string& output) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errorf("wait: %s", std::strerror(errno));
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

}  // namespace

#if SCX_HAVE_SPAWN_CHDIR

namespace {

// The spawn reports one error number for whatever failed in the child. When
// the working directory cannot be entered, it was that; otherwise the
// program could not be started.
Error startFailure(const std::string& path, const std::string& dir, int code) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errorf("chdir %s: %s", dir, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return errorf("chdir %s: %s", dir, std::strerror(ENOTDIR));
    if (::access(dir.c_str(), X_OK) != 0) return errorf("chdir %s: %s", dir, std::strerror(errno));
    return errorf("could not start %s: %s", path, std::strerror(code));
}

}  // namespace

// The child is started without a copy of the parent's memory: posix_spawn
// with the standard streams, the working directory and the default action
// for SIGPIPE set up in the child before the program runs.
Error runProgram(const std::string& path, const std::string& arg, const std::string& dir, std::string& output) {
    output.clear();
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return errorf("could not prepare the standard streams of %s: %s", path, std::strerror(errno));
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int code = errno;
        ::close(null);
        return errorf("pipe: %s", std::strerror(code));
    }
    std::string name = path.substr(path.rfind('/') + 1);
    char* argv[] = {name.data(), const_cast<char*>(arg.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    int prepared = posix_spawn_file_actions_adddup2(&actions, null, STDIN_FILENO);
    if (!prepared) prepared = posix_spawn_file_actions_adddup2(&actions, null, STDERR_FILENO);
    if (!prepared) prepared = posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!prepared) prepared = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (!prepared) prepared = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (!prepared) prepared = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int code = prepared ? prepared : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(null);
    ::close(out[1]);
    if (prepared) {
        ::close(out[0]);
        return errorf("could not prepare the standard streams of %s: %s", path, std::strerror(prepared));
    }
    if (code != 0) {
        ::close(out[0]);
        return startFailure(path, dir, code);
    }
    drain(out[0], output);
    ::close(out[0]);
    return reap(pid, path, output);
}

#else

namespace {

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

// Where the spawn cannot set the child's working directory: fork, and
// report a failed step of the child through a close-on-exec pipe.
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
    drain(out[0], output);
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

    Error ended = reap(pid, path, output);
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
    return ended;
}

#endif

}  // namespace platform
