// The log channel: its replaceable destination, messages, and the fatal end.
#include "basic.h"

#include "platform/console.h"
#include "platform/fs.h"
#include "text.h"

namespace {

void toStandardError(std::string_view message) {
    platform::File err = platform::File::standardError();
    err.write(message);
}

// A function-local static, so the destination is set up on first use whatever the order of static
// initialization; setLogSink and logSink both act on this one object.
LogSink& sink() {
    static LogSink current = toStandardError;
    return current;
}

}  // namespace

void setLogSink(LogSink s) { sink() = std::move(s); }

LogSink logSink() { return sink(); }

void logMessage(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        sink()(text);
        return;
    }
    // The LF is appended to a copy, so the sink still gets the whole message in one call.
    std::string message;
    message.reserve(text.size() + 1);
    message.append(text);
    message += '\n';
    sink()(message);
}

void fatalMessage(std::string_view text) {
    logMessage(text);
    platform::exitNow(1);
}

void logLine(std::string_view text) { logMessage(oneLine(text)); }

void fatalLine(std::string_view text) { fatalMessage(oneLine(text)); }
