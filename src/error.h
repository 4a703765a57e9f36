// Error values: empty on success, a message text when something failed.
#pragma once

#include <string>
#include <utility>

class Error {
public:
    Error() = default;
    // A failure with the given message text.
    static Error make(std::string text) {
        Error e;
        e.failed_ = true;
        e.text_ = std::move(text);
        return e;
    }

    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }

private:
    bool failed_ = false;
    std::string text_;
};
