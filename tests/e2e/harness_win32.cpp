/*
 * Windows side of the harness. The program starts through CreateProcessW, with standard input on
 * the NUL device and standard output and error on two anonymous pipes. Both pipes are read to
 * their end before the exit code is taken. UTF-8 arguments are widened and quoted into one command
 * line that the C runtime splits back into the same words, and the environment goes as a rebuilt
 * UTF-16 block. The other helpers give system error texts, backslashed paths and directory links;
 * terminal runs throw.
 */
#include <windows.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "harness.h"

namespace e2e {

namespace {

// Converts in two passes, the first only sizing the result. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Quotes an argument so the C runtime's command-line splitting reads back the same text.
// Backslashes are counted and doubled only where a quote follows, so x\"y becomes "x\\\"y": two
// backslashes for the literal one, one escaping the quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

// Our environment with the run's changes, as a sorted UTF-16 block.
std::wstring environmentBlock(const RunSpec& spec) {
    // Names compare without regard to case on Windows.
    auto upper = [](std::wstring s) {
        for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
        return s;
    };
    // Keyed by the upper-cased name, so spellings that differ only in case collapse into one entry
    // and the map's order sorts the block. The value keeps the name as spelled.
    std::map<std::wstring, std::pair<std::wstring, std::wstring>> vars;
    wchar_t* env = GetEnvironmentStringsW();
    for (wchar_t* p = env; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // Searching from the second character keeps entries whose name starts with '=' from being
        // split at that first '='.
        size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        std::wstring name = entry.substr(0, eq);
        vars[upper(name)] = {name, entry.substr(eq + 1)};
    }
    FreeEnvironmentStringsW(env);
    for (auto& [k, v] : spec.env) {
        std::wstring name = wide(k);
        if (v.empty()) {
            vars.erase(upper(name));
        } else {
            vars[upper(name)] = {name, wide(v)};
        }
    }
    std::wstring block;
    for (auto& [key, nv] : vars) {
        block += nv.first + L"=" + nv.second;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Stops when ReadFile fails or returns no bytes, which on a pipe happens once every write handle
// is closed.
void drain(HANDLE h, std::string& sink) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink.append(buf, got);
}

}  // namespace

RunResult run(const RunSpec& spec) {
    if (spec.outputReaderGone) throw std::logic_error("outputReaderGone is for POSIX systems");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outR, outW, errR, errW;
    if (!CreatePipe(&outR, &outW, &inherit, 0) || !CreatePipe(&errR, &errW, &inherit, 0))
        throw std::runtime_error("pipe");
    SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);

    std::wstring exe = wide(spec.exe.empty() ? toolPath() : spec.exe);
    std::wstring cmd;
    appendQuoted(cmd, wide(spec.argv0));
    for (const auto& a : spec.args) {
        cmd += L' ';
        appendQuoted(cmd, wide(a));
    }
    std::wstring env = environmentBlock(spec);
    std::wstring cwd = spec.cwd.wstring();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null;
    si.hStdOutput = outW;
    si.hStdError = errW;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
        throw std::runtime_error("CreateProcess failed: " + std::to_string(GetLastError()));
    // Our copies of the write ends must be closed before reading, or the pipes never report their
    // end and drain waits forever.
    CloseHandle(outW);
    CloseHandle(errW);
    CloseHandle(null);
    RunResult r;
    // Both pipes are read at once. Reading one to its end first could stall while the child blocks
    // on a full other pipe.
    std::thread errThread(drain, errR, std::ref(r.err));
    drain(outR, r.out);
    errThread.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = static_cast<int>(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(outR);
    CloseHandle(errR);
    return r;
}

TerminalRunResult runOnTerminal(const RunSpec&, int, bool) {
    throw std::runtime_error("no pseudo-terminals on Windows");
}

// Asks for US English text first and lets the system choose the language when that fails. The
// buffer comes from the system, hence LocalFree. The trailing line break and spaces are cut, and
// both calls failing gives an empty result.
std::string sysError(int, unsigned long winCode) {
    wchar_t* buf = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(winCode), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, static_cast<DWORD>(winCode), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w(buf ? buf : L"", n);
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), len, nullptr, nullptr);
    return s;
}

std::string native(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

bool onWindows() { return true; }

bool underValgrind() { return false; }

// The link comes first and the target second, the reverse of POSIX symlink. Without the rights the
// flag asks for, the call fails and false is returned.
bool makeDirLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    return CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

}  // namespace e2e
