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

struct BasicOptions {
    bool Logging = false;

    // Verbose formatted message.
    template <class... Args>
    void logf(std::string_view fmt, const Args&... args) const {
        if (Logging) logMessage(vformat(fmt, {FmtArg(args)...}));
    }
    // Verbose plain message.
    template <class... Args>
    void log(const Args&... args) const {
        if (Logging) logMessage(vprint({FmtArg(args)...}));
    }
    // Fatal message, written whatever the verbose switch says.
    template <class... Args>
    [[noreturn]] void fatal(std::string_view fmt, const Args&... args) const {
        fatalMessage(vformat(fmt, {FmtArg(args)...}));
    }
};
