// windows.h before the headers that build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/win32_text.h"

namespace platform {

namespace {

// The console's output code page before ours, to give back at the end; 0
// when it was not changed.
UINT savedOutputCodePage = 0;

void restoreConsole() {
    if (savedOutputCodePage != 0) SetConsoleOutputCP(savedOutputCodePage);
}

}  // namespace

void prepareStandardStreams() {
    // Bytes pass unchanged: report rows end in LF alone, instruction files
    // in exactly one CR LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console shows our UTF-8 bytes only in its UTF-8 code page. The page
    // belongs to the console, which the command prompt shares, so it is
    // given back when the process ends.
    UINT page = GetConsoleOutputCP();  // 0 without a console
    if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        savedOutputCodePage = page;
        std::atexit(restoreConsole);
    }
}

std::vector<std::string> commandLine(int, char**) {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return args;
    for (int i = 0; i < n; ++i) args.push_back(win32::narrow(w[i]));
    LocalFree(w);
    return args;
}

bool slashBeginsPaths() { return false; }

int consoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void exitNow(int status) {
    restoreConsole();
    std::_Exit(status);
}

}  // namespace platform
