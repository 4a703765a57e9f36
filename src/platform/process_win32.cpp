// Finding and running an outside program on Windows (see process.h).
#include <windows.h>

#include <vector>

#include "format.h"
#include "platform/process.h"
#include "platform/win32_text.h"

namespace platform {

using win32::errorText;
using win32::narrow;
using win32::wide;

namespace {

bool isSep(wchar_t c) { return c == L'/' || c == L'\\'; }

// A path that names its drive or server and starts at its root: C:\x, \\srv\share\x.
bool isAbsolute(std::wstring_view p) {
    if (p.size() >= 3 && p[1] == L':' && isSep(p[2])) return true;
    return p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]);
}

bool isRegularFile(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// One argument quoted so that the C runtime's parser reads it back unchanged.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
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
        if (c == L'"') {
            cmd.append(backslashes * 2 + 1, L'\\');
        } else {
            cmd.append(backslashes, L'\\');
        }
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

// The system's text for a failure to start the program at path. Some texts
// hold the insert %1 for the program's name ("%1 is not a valid Win32
// application."): it is filled in, not left standing.
std::string startErrorText(DWORD code, const std::string& path) {
    std::string text = errorText(code);
    for (size_t at = 0; (at = text.find("%1", at)) != std::string::npos; at += path.size()) text.replace(at, 2, path);
    return text;
}

// Closes a handle when it goes out of scope.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    void close() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

}  // namespace

Error findProgram(const std::string& name, std::string& path) {
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring list;
    if (n > 0) {
        list.resize(n);
        n = GetEnvironmentVariableW(L"PATH", list.data(), n);
        list.resize(n);
    }
    std::wstring wname = wide(name);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring dir = list.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!isAbsolute(dir)) continue;  // never the current or a relative directory
        if (!isSep(dir.back())) dir += L'\\';
        // Programs only: no batch files, which would run through the command interpreter.
        for (const wchar_t* ext : {L".com", L".exe"}) {
            std::wstring candidate = dir + wname + ext;
            if (isRegularFile(candidate)) {
                path = narrow(candidate);
                return Error();
            }
        }
    }
    return errorf("program %s not found in the absolute entries of PATH (as %s.com or %s.exe)", name, name, name);
}

Error runProgram(const std::string& path, const std::string& arg, const std::string& dir, std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd, null;
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return errorf("pipe: %s", errorText(GetLastError()));
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    null.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
    if (null.h == INVALID_HANDLE_VALUE) return errorf("open NUL: %s", errorText(GetLastError()));

    std::wstring app = wide(path);
    std::wstring cmd;
    appendQuoted(cmd, app);
    cmd += L' ';
    appendQuoted(cmd, wide(arg));
    std::wstring wdir = wide(dir);

    // Only the three standard handles are handed to the child.
    HANDLE handles[] = {null.h, writeEnd.h};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                   nullptr)) {
        return errorf("could not start %s: %s", path, errorText(GetLastError()));
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null.h;
    si.StartupInfo.hStdOutput = writeEnd.h;
    si.StartupInfo.hStdError = null.h;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, nullptr,
                             wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
    DWORD startError = ok ? 0 : GetLastError();
    DeleteProcThreadAttributeList(attrs);
    if (!ok) {
        // The one failure that concerns the working directory, not the program.
        if (startError == ERROR_DIRECTORY) return errorf("chdir %s: %s", dir, errorText(startError));
        return errorf("could not start %s: %s", path, startErrorText(startError, path));
    }
    Handle process{pi.hProcess}, thread{pi.hThread};
    writeEnd.close();  // the child holds the only write end now
    null.close();

    // Drain the child's output while it runs; the end of the pipe shows as
    // a broken pipe once the child and its write end are gone.
    char buf[65536];
    DWORD readError = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(readEnd.h, buf, sizeof buf, &got, nullptr)) {
            DWORD code = GetLastError();
            if (code != ERROR_BROKEN_PIPE) readError = code;
            break;
        }
        output.append(buf, got);
    }
    DWORD code = 0;
    if (WaitForSingleObject(process.h, INFINITE) == WAIT_FAILED || !GetExitCodeProcess(process.h, &code)) {
        output.clear();
        return errorf("wait: %s", errorText(GetLastError()));
    }
    if (code != 0) {
        output.clear();
        return errorf("exit status %d", static_cast<unsigned long long>(code));
    }
    if (readError != 0) {
        output.clear();
        return errorf("read the output of %s: %s", path, errorText(readError));
    }
    return Error();
}

}  // namespace platform
