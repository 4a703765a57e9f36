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

void prepareStandardStreams() {
    // Bytes pass unchanged: report rows end in LF alone, instruction files
    // in exactly one CR LF.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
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

int consoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void exitNow(int status) { std::_Exit(status); }

}  // namespace platform
