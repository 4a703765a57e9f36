// The work that no tool doing the commands' job can avoid, written as
// directly as the system allows, for the floor programs that the commands
// are timed against: one sorted listing with the entry types it returns,
// one listing of each struct/tmp, the first CIF read only as far as needed,
// one buffered output.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace floor_ {

struct Entry {
    std::string name;
    bool dir;
};

// The entries of path but "." and "..", sorted by bytes; lstat only where
// the listing gives no type.
inline bool listSorted(const std::string& path, std::vector<Entry>& out) {
    out.clear();
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            dir = ::lstat((path + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({n, dir});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

// The lowest name in dir ending in suffix, of any kind; empty when none.
inline std::string lowestWithSuffix(const std::string& dir, std::string_view suffix, bool filesOnly = false) {
    std::string best;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return best;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.ends_with(suffix)) continue;
        if (filesOnly) {
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir) continue;
        }
        if (best.empty() || n < best) best = n;
    }
    ::closedir(d);
    return best;
}

// Reads a file line by line, as far as the caller wants: the way the safe
// tool opens it (no blocking, one fstat, regular files only), 16 KB reads.
class Lines {
public:
    explicit Lines(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st;
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Lines() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // The next line without LF and its one CR before.
    bool next(std::string_view& line) {
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buf_ + pos_, '\n', end_ - pos_));
            if (nl) {
                size_t len = static_cast<size_t>(nl - (buf_ + pos_));
                line = std::string_view(buf_ + pos_, len);
                if (len && line.back() == '\r') line.remove_suffix(1);
                pos_ += len + 1;
                return true;
            }
            if (eof_) {
                if (pos_ == end_) return false;
                line = std::string_view(buf_ + pos_, end_ - pos_);
                if (line.back() == '\r') line.remove_suffix(1);
                pos_ = end_;
                return true;
            }
            std::memmove(buf_, buf_ + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
            if (end_ + kChunk > sizeof buf_) return false;  // no line this long in the generated trees
            ssize_t n = ::read(fd_, buf_ + end_, kChunk);
            if (n <= 0) eof_ = true;
            else end_ += static_cast<size_t>(n);
        }
    }

private:
    static constexpr size_t kChunk = 16 * 1024;
    int fd_ = -1;
    char buf_[96 * 1024];
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// Output in 4096-byte writes.
class Out {
public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { flush(); }
    void put(std::string_view s) {
        while (!s.empty()) {
            size_t n = std::min(s.size(), sizeof buf_ - len_);
            std::memcpy(buf_ + len_, s.data(), n);
            len_ += n;
            s.remove_prefix(n);
            if (len_ == sizeof buf_) flush();
        }
    }
    void flush() {
        if (len_ && ::write(fd_, buf_, len_) < 0) std::exit(1);
        len_ = 0;
    }

private:
    int fd_;
    char buf_[4096];
    size_t len_ = 0;
};

inline bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next ASCII-blank-separated field at or after pos.
inline bool nextField(std::string_view s, size_t& pos, std::string_view& f) {
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    if (pos == s.size()) return false;
    size_t start = pos;
    while (pos < s.size() && !isBlank(s[pos])) ++pos;
    f = s.substr(start, pos - start);
    return true;
}

// A number with its uncertainty in units of the last decimal, 1.02(3); the
// forms the generated CIFs hold.
inline void measured(std::string_view f, double& value, double& margin) {
    char tmp[64];
    size_t open = f.find('(');
    std::string_view v = f.substr(0, open);
    std::memcpy(tmp, v.data(), v.size());
    tmp[v.size()] = 0;
    value = std::strtod(tmp, nullptr);
    margin = 0;
    size_t point = v.find('.');
    if (open == std::string_view::npos || point == std::string_view::npos) return;
    double m = std::strtod(f.data() + open + 1, nullptr);
    static const double p10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    margin = m * (1.0 / p10[v.size() - point - 1]);
}

}  // namespace floor_
