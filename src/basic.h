// The verbose switch shared by every command, and the log channel.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "format.h"

// The process-wide log channel. Each message is one write of its text,
// followed by LF unless it already ends with LF; no prefix of any kind.
// Standard error from the start; the destination can be replaced.
using LogSink = std::function<void(std::string_view message)>;
void setLogSink(LogSink sink);
// The log channel's destination now.
LogSink logSink();
void logMessage(std::string_view text);

// Writes the message on the log channel and ends the process with status 1,
// without any clean-up.
[[noreturn]] void fatalMessage(std::string_view text);

// The same for a message built from names and error texts, which keep it on
// one line: a line feed or carriage return in it is written \n or \r.
void logLine(std::string_view text);
[[noreturn]] void fatalLine(std::string_view text);

struct BasicOptions {
    bool Logging = false;

    // Verbose formatted message.
    template <class... Args>
    void logf(std::string_view fmt, const Args&... args) const {
        if (Logging) logLine(vformat(fmt, {FmtArg(args)...}));
    }
    // Verbose plain message.
    template <class... Args>
    void log(const Args&... args) const {
        if (Logging) logLine(vprint({FmtArg(args)...}));
    }
    // Message written whatever the verbose switch says, for what a user
    // must know although the run goes on: a file not where it belongs.
    template <class... Args>
    void alert(std::string_view fmt, const Args&... args) const {
        logLine(vformat(fmt, {FmtArg(args)...}));
    }
    // Fatal message, written whatever the verbose switch says.
    template <class... Args>
    [[noreturn]] void fatal(std::string_view fmt, const Args&... args) const {
        fatalLine(vformat(fmt, {FmtArg(args)...}));
    }
};
