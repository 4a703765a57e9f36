// UTF-8 inside the program, UTF-16 at the boundary with Windows; and the
// system's error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

// Converts UTF-8 to UTF-16 in two passes: the first call, with no buffer, returns the number of
// UTF-16 units, and the second fills a string of exactly that size. Empty input returns early
// because a zero length would make the call fail.
inline std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Mirrors wide: it measures the UTF-8 size first, then converts into a string of that size.
inline std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's text for an error code, without its line end.
inline std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // No US English text for the code, so it asks again with language 0 and lets the system
    // choose.
    if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) {
        std::wstring_view w(buf, n);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.remove_suffix(1);
        text = narrow(w);
    } else {
        text = "Windows error " + std::to_string(code);
    }
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, so it must be released with
    // LocalFree.
    if (buf) LocalFree(buf);
    return text;
}

}  // namespace platform::win32
