// The command-line parser on arbitrary argument lists: every outcome is one
// of success, help or a failure with a message; a success survives being
// written back as "--name=value" words with quoted values and parsed again;
// the help screen builds for any command and width.
//
// Input: the arguments, separated by NUL bytes; byte 0 gives the console
// width for the help screen.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.h"
#include "fuzz_common.h"
#include "options.h"

namespace {

// A double-quoted literal that the parser reads back as s.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The words that give the command c with the values bound in options.
std::vector<std::string> writeBack(const cli::Command& c) {
    std::vector<std::string> words = {c.word};
    for (const cli::Option& o : c.options) {
        std::string flag = "--" + o.longName;
        if (auto* b = std::get_if<bool*>(&o.target)) {
            if (**b) words.push_back(flag);
        } else if (auto* s = std::get_if<std::string*>(&o.target)) {
            words.push_back(flag + "=" + quote(**s));
        } else if (auto* i = std::get_if<int64_t*>(&o.target)) {
            words.push_back(flag + "=" + std::to_string(**i));
        } else {
            for (int64_t v : *std::get<std::vector<int64_t>*>(o.target)) words.push_back(flag + "=" + std::to_string(v));
        }
    }
    return words;
}

bool sameValues(const cli::Command& a, const cli::Command& b) {
    for (size_t k = 0; k < a.options.size(); ++k) {
        const auto& x = a.options[k].target;
        const auto& y = b.options[k].target;
        bool same = std::visit(
            [&y](auto* p) {
                using P = decltype(p);
                return *p == *std::get<P>(y);
            },
            x);
        if (!same) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int width = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> args;
    if (!in.empty())
        for (std::string_view a : fuzz::split(in, std::string_view("\0", 1))) args.emplace_back(a);
    if (args.size() > 24) return 0;

    Options o;
    cli::Parser p = commandLineOf(o, "scxbatch");
    cli::Result r = cli::parse(p, args);
    switch (r.status) {
    case cli::Result::Status::Ok:
        FUZZ_CHECK(r.command >= 0 && static_cast<size_t>(r.command) < p.commands.size());
        FUZZ_CHECK(r.message.empty());
        break;
    case cli::Result::Status::Help:
        FUZZ_CHECK(r.command >= -1 && r.command < static_cast<int>(p.commands.size()));
        break;
    case cli::Result::Status::Failed:
        FUZZ_CHECK(!r.message.empty());
        FUZZ_CHECK(r.command >= -1 && r.command < static_cast<int>(p.commands.size()));
        break;
    }
    std::string help = cli::helpScreen(p, r.command, width);
    FUZZ_CHECK(!help.empty());

    if (r.status == cli::Result::Status::Ok) {
        const cli::Command& c = p.commands[static_cast<size_t>(r.command)];
        Options o2;
        cli::Parser p2 = commandLineOf(o2, "scxbatch");
        cli::Result r2 = cli::parse(p2, writeBack(c));
        FUZZ_CHECK(r2.status == cli::Result::Status::Ok);
        FUZZ_CHECK(r2.command == r.command);
        FUZZ_CHECK(sameValues(c, p2.commands[static_cast<size_t>(r.command)]));
    }
    return 0;
}
