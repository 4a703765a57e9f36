// The console on Windows: terminal tests and width, UTF-8 output, the
// UTF-16 command line, and ending the process.
// windows.h before the headers that build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/win32_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace platform {

namespace {

// The console's output code page before ours, to give back at the end; 0
// when it was not changed.
UINT savedOutputCodePage = 0;

// The mode of the console behind standard error before the status line
// asked it to understand "erase line"; whether it did so.
DWORD savedErrorMode = 0;
bool errorModeChanged = false;
bool restoreRegistered = false;

// Whether the console erases a line on "ESC [ K"; older consoles do not.
bool canErase = false;

void restoreConsole() {
    if (savedOutputCodePage != 0) SetConsoleOutputCP(savedOutputCodePage);
    if (errorModeChanged) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), savedErrorMode);
}

HANDLE handleOf(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::Error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

// Asks the console once, before the first status line, to understand
// "erase line"; its mode is given back when the process ends.
void prepareStatus() {
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
        canErase = true;
        return;
    }
    if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return;
    savedErrorMode = mode;
    errorModeChanged = true;
    canErase = true;
    if (!restoreRegistered) {
        restoreRegistered = true;
        std::atexit(restoreConsole);
    }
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
        restoreRegistered = true;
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

bool isTerminal(StandardStream stream) {
    HANDLE h = handleOf(stream);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

bool terminalCanErase() {
    prepareStatus();
    return canErase;
}

int terminalWidth(StandardStream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handleOf(stream), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void exitNow(int status) {
    hideStatus();
    restoreConsole();
    std::_Exit(status);
}

}  // namespace platform
