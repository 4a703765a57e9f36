// Command-line parser: option words, value conversion, defaults, required
// options, failure messages and the generated help screen.
#include "cli.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/console.h"
#include "text.h"
#include "utf8.h"

namespace cli {
namespace {

constexpr int kMinDescriptionRoom = 10;  // narrower consoles fall back to the default columns
constexpr int kHelpIndent = 2;
constexpr int kOptionIndent = 6;
constexpr int kGap = 2;

// The built-in help options known at the top level and by every command.
const std::vector<Option>& helpOptions() {
    // Built once on the first call; the returned vector lives for the rest of the program, which
    // Found::option pointers into it rely on.
    static const std::vector<Option> options = [] {
        std::vector<Option> v(2);
        v[0].shortName = '?';
        v[0].description = "Show this help message";
        v[1].shortName = 'h';
        v[1].longName = "help";
        v[1].description = "Show this help message";
        return v;
    }();
    return options;
}

// Short name first, then long, each after a '/': '?' alone gives "/?", and 'h' with "help" gives
// "/h, /help".
std::string displayForm(const Option& o) {
    std::string s;
    if (o.shortName != 0) {
        s += '/';
        s += o.shortName;
    }
    if (!o.longName.empty()) {
        if (!s.empty()) s += ", ";
        s += '/';
        s += o.longName;
    }
    return s;
}

// Only bool options are flags; string, int64 and int64-list targets all need a value.
bool takesValue(const Option& o) { return !std::holds_alternative<bool*>(o.target); }

bool isInteger(const Option& o) {
    return std::holds_alternative<int64_t*>(o.target) ||
           std::holds_alternative<std::vector<int64_t>*>(o.target);
}

const char* kindName(const Option& o) { return isInteger(o) ? "int64" : "string"; }

// True when name is the short or long name of a help option or of an option
// of any command.
bool isOptionName(const Parser& parser, std::string_view name) {
    // A one-byte name can match a short name, and any name can match a long name, so "h" and
    // "help" both find the help option.
    auto names = [name](const Option& o) {
        return (name.size() == 1 && o.shortName != 0 && name[0] == o.shortName) ||
               (!o.longName.empty() && name == o.longName);
    };
    // Every command's options are searched, not only the active one's, so whether a "/" word is an
    // option does not depend on where it stands.
    for (const Option& o : helpOptions())
        if (names(o)) return true;
    for (const Command& c : parser.commands)
        for (const Option& o : c.options)
            if (names(o)) return true;
    return false;
}

// A word that names options: "/x...", "-x..." (x not "-") or "--x..." (x not "-").
// With slashPaths, a "/" word only when it names one of the program's options.
bool isOptionWord(const Parser& parser, std::string_view w) {
    // With slashPaths, only the part before ':' is looked up: "/out:x.txt" is an option word when
    // some option is named out, while "/home/a" is one only if "home/a" is an option name.
    if (w.size() >= 2 && w[0] == '/') {
        if (!parser.slashPaths) return true;
        const std::string_view body = w.substr(1);
        return isOptionName(parser, body.substr(0, body.find(':')));
    }
    // A lone "-" is no option word, and neither is "--"; "-5" is one, which use allows for when an
    // integer option expects its value.
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-') return true;
    return w.size() >= 3 && w[0] == '-' && w[1] == '-' && w[2] != '-';
}

// The text in double quotes with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Other control bytes and DEL become two-digit hex escapes, so byte 0x1b gives \x1b;
            // bytes 0x80 and up are copied unchanged, so UTF-8 text stays readable.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

// Accepts both letter cases; digits also uses it for octal and rejects any digit at or above the
// base.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as 1 to 4 UTF-8 bytes; unquote has already ruled out surrogates and
// values above 0x10FFFF. E.g. 0xE9 is below 0x800 and gives 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads a double-quoted string literal with backslash escapes; empty result
// when the text is not one well-formed literal or holds a NUL byte.
std::optional<std::string> unquote(std::string_view s) {
    // Both quotes are stripped first; an unescaped quote or raw LF left inside means the text is
    // not one literal.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    s = s.substr(1, s.size() - 2);
    std::string out;
    std::size_t i = 0;
    // Reads n digits of the given base at i; -1 when there are not n of them.
    auto digits = [&](std::size_t n, int base) -> int64_t {
        // i is never past s.size(), so the subtraction cannot wrap; on failure i is left where it
        // was.
        if (s.size() - i < n) return -1;
        int64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const int d = hexDigit(s[i + k]);
            if (d < 0 || d >= base) return -1;
            v = v * base + d;
        }
        i += n;
        return v;
    };
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '"' || c == '\n') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last byte has nothing to escape.
        if (i == s.size()) return std::nullopt;
        const char e = s[i++];
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
            // Exactly two hex digits: "\x41" gives 'A', while "\x4" followed by the end fails.
            const int64_t v = digits(2, 16);
            if (v < 0) return std::nullopt;
            out += static_cast<char>(v);
            break;
        }
        case 'u':
        case 'U': {
            const int64_t v = digits(e == 'u' ? 4 : 8, 16);
            if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
            appendUtf8(out, static_cast<uint32_t>(v));
            break;
        }
        default: {
            // An octal escape is exactly three digits, e included, so i steps back onto e: "\101"
            // gives 'A', while "\777" is 511 and fails the 255 limit.
            if (e < '0' || e > '7') return std::nullopt;
            --i;
            const int64_t v = digits(3, 8);
            if (v < 0 || v > 255) return std::nullopt;
            out += static_cast<char>(v);
        }
        }
    }
    // A NUL byte can be no part of a path, name or pattern that is passed
    // on: the system would end the text there and act on another file.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// Decimal integer with optional sign in the signed 64-bit range; on failure
// the error text is returned instead.
std::optional<std::string> parseInteger(std::string_view s, int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    const std::string syntax = "parsing " + quoted(s) + ": invalid syntax";
    // An empty text or a bare sign has no digits.
    if (i == s.size()) return syntax;
    for (std::size_t k = i; k < s.size(); ++k)
        if (!isDigit(s[k])) return syntax;
    // The negative range reaches one further than the positive one. For "9223372036854775808",
    // before the last digit magnitude is 922337203685477580 and (limit - 8) / 10 is
    // 922337203685477579, so it is out of range; with a leading '-' the bound is
    // 922337203685477580 and the value becomes INT64_MIN.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; i < s.size(); ++i) {
        const auto d = static_cast<uint64_t>(s[i] - '0');
        if (magnitude > (limit - d) / 10) return "parsing " + quoted(s) + ": value out of range";
        magnitude = magnitude * 10 + d;
    }
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
    // overflow.
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return std::nullopt;
}

// Sorted before joining, so the message does not depend on declaration order: {"line", "cell",
// "a"} gives "a, cell or line".
std::string joinWords(std::vector<std::string> words) {
    std::sort(words.begin(), words.end());
    std::string s;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) s += i + 1 == words.size() ? " or " : ", ";
        s += words[i];
    }
    return s;
}

class Parse {
public:
    // given_ holds one flag per option of every command, all false at the start.
    Parse(const Parser& parser, const std::vector<std::string>& args)
        : parser_(parser), args_(args), given_(parser.commands.size()) {
        for (std::size_t c = 0; c < parser.commands.size(); ++c)
            given_[c].assign(parser.commands[c].options.size(), false);
    }

    Result run() {
        bool optionsEnded = false;
        // After "--" every word is plain. The first plain word chooses the command; once one is
        // chosen, later plain words are passed over.
        while (next_ < args_.size()) {
            const std::string& word = args_[next_++];
            if (!optionsEnded && word == "--") {
                optionsEnded = true;
            } else if (!optionsEnded && isOptionWord(parser_, word)) {
                if (!optionWord(word)) return result_;
            } else if (result_.command < 0 && !selectCommand(word)) {
                return result_;
            }
        }
        if (result_.command < 0) {
            std::vector<std::string> words;
            for (const Command& c : parser_.commands) words.push_back(c.word);
            return fail("Please specify one command of: " + joinWords(words));
        }
        // Defaults fill every option not given, for every command and not only the active one;
        // only the active command's required options are then checked.
        applyDefaults();
        const Command& active = parser_.commands[static_cast<std::size_t>(result_.command)];
        for (std::size_t i = 0; i < active.options.size(); ++i) {
            if (active.options[i].required && !given_[static_cast<std::size_t>(result_.command)][i])
                return fail("the required flag `" + displayForm(active.options[i]) + "' was not specified");
        }
        result_.status = Result::Status::Ok;
        return result_;
    }

private:
    // An option known in the current state: the active command's, or a help option.
    struct Found {
        const Option* option = nullptr;
        std::size_t index = 0;  // within the active command's options
        bool help = false;
    };

    template <typename Match>
    std::optional<Found> find(Match match) const {
        // Before the command word no command is active, so only help options are found then; any
        // other option gives an unknown flag.
        if (result_.command >= 0) {
            const auto& options = parser_.commands[static_cast<std::size_t>(result_.command)].options;
            for (std::size_t i = 0; i < options.size(); ++i)
                if (match(options[i])) return Found{&options[i], i, false};
        }
        for (const Option& o : helpOptions())
            if (match(o)) return Found{&o, 0, true};
        return std::nullopt;
    }

    std::optional<Found> findShort(char c) const {
        return find([c](const Option& o) { return o.shortName != 0 && o.shortName == c; });
    }

    std::optional<Found> findLong(std::string_view name) const {
        return find([name](const Option& o) { return !o.longName.empty() && o.longName == name; });
    }

    Result fail(std::string message) {
        result_.status = Result::Status::Failed;
        result_.message = std::move(message);
        return result_;
    }

    bool failed(std::string message) {
        fail(std::move(message));
        return false;
    }

    bool unknown(std::string_view name) { return failed("unknown flag `" + std::string(name) + "'"); }

    bool selectCommand(const std::string& word) {
        for (std::size_t c = 0; c < parser_.commands.size(); ++c) {
            if (parser_.commands[c].word == word) {
                result_.command = static_cast<int>(c);
                return true;
            }
        }
        return failed("Unknown command `" + word + "'");
    }

    // Handles one option word; false when the parse ends here (failure or help).
    bool optionWord(const std::string& word) {
        const std::string_view w = word;
        // A two-byte "/x" is a short option; longer "/name[:value]" and "--name[=value]" words are
        // long ones, so a one-letter name written "/x:v" is looked up among long names.
        if (w[0] == '/' && w.size() == 2) return shortOption(w.substr(1));
        if (w[0] == '/' || w[1] == '-') {
            const std::string_view body = w.substr(w[0] == '/' ? 1 : 2);
            const std::size_t sep = body.find(w[0] == '/' ? ':' : '=');
            const std::string_view name = body.substr(0, sep);
            const auto found = findLong(name);
            if (!found) return unknown(name);
            std::optional<std::string_view> attached;
            // An empty attached value, as in "--out=", is still present and is used; the next word
            // is not taken in its place.
            if (sep != std::string_view::npos) attached = body.substr(sep + 1);
            return use(*found, attached);
        }
        return shortOption(w.substr(1));
    }

    // A run of short option characters, as after "-" (or the one after "/").
    bool shortOption(std::string_view chars) {
        for (std::size_t i = 0; i < chars.size(); ++i) {
            const auto found = findShort(chars[i]);
            // The reported name is one whole UTF-8 character, not only its first byte.
            if (!found)
                return unknown(chars.substr(i, utf8::decode(chars.substr(i)).length));
            std::string_view rest = chars.substr(i + 1);
            // A value-taking option uses the rest of the run: "-ofile" and "-o=file" both give
            // "file"; a bare "-o" takes the next word.
            if (!found->help && takesValue(*found->option)) {
                if (rest.empty()) return use(*found, std::nullopt);
                if (rest[0] == '=') rest.remove_prefix(1);
                return use(*found, rest);
            }
            // Flags can be grouped, as in "-ab"; a "=" after a flag passes a value, which use
            // rejects.
            if (!rest.empty() && rest[0] == '=') return use(*found, rest.substr(1));
            if (!use(*found, std::nullopt)) return false;
        }
        return true;
    }

    // Applies an option with its attached value, or with the next word as its
    // value when it needs one and none is attached.
    bool use(const Found& f, std::optional<std::string_view> attached) {
        const Option& o = *f.option;
        // Help ends the parse with status Help as soon as it is met; the remaining words are not
        // looked at.
        if (f.help || !takesValue(o)) {
            if (attached) return failed("bool flag `" + displayForm(o) + "' cannot have an argument");
            if (f.help) {
                result_.status = Result::Status::Help;
                return false;
            }
            *std::get<bool*>(o.target) = true;
            markGiven(f);
            return true;
        }
        std::string_view value;
        if (attached) {
            value = *attached;
        } else {
            const std::string flag = "expected argument for flag `" + displayForm(o) + "'";
            if (next_ == args_.size()) return failed(flag);
            const std::string& word = args_[next_];
            if (word == "--") return failed(flag + ", but got double dash `--'");
            // The next word may not be "--" or an option word, though "-5" is still accepted for
            // an integer option. With slashPaths, a path such as "/tmp/x" is no option word and so
            // can be a value.
            const bool negativeNumber = isInteger(o) && word.size() >= 2 && word[0] == '-' && isDigit(word[1]);
            if (isOptionWord(parser_, word) && !negativeNumber) return failed(flag + ", but got option `" + word + "'");
            value = word;
            ++next_;
        }
        if (auto error = store(o, value)) {
            return failed("invalid argument for flag `" + displayForm(o) + "' (expected " + kindName(o) +
                          "): " + *error);
        }
        markGiven(f);
        return true;
    }

    void markGiven(const Found& f) {
        given_[static_cast<std::size_t>(result_.command)][f.index] = true;
    }

    // Converts and stores a value; the conversion's error text on failure.
    static std::optional<std::string> store(const Option& o, std::string_view raw) {
        std::string text(raw);
        // Only a value that begins with a quote is unquoted; quotes elsewhere are kept as written.
        if (!text.empty() && text[0] == '"') {
            auto plain = unquote(text);
            if (!plain) return "unquoting " + quoted(text) + ": invalid syntax";
            text = std::move(*plain);
        }
        return std::visit(
            [&text](auto* target) -> std::optional<std::string> {
                using T = std::remove_pointer_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    *target = text;
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return parseInteger(text, *target);
                } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                    int64_t v = 0;
                    if (auto error = parseInteger(text, v)) return error;
                    target->push_back(v);
                }
                return std::nullopt;
            },
            o.target);
    }

    void applyDefaults() {
        for (std::size_t c = 0; c < parser_.commands.size(); ++c) {
            const auto& options = parser_.commands[c].options;
            for (std::size_t i = 0; i < options.size(); ++i) {
                if (given_[c][i]) continue;
                const Option& o = options[i];
                std::visit(
                    [&o](auto* target) {
                        using T = std::remove_pointer_t<decltype(target)>;
                        // An option with no target is left alone.
                        if (target == nullptr) return;
                        if constexpr (std::is_same_v<T, bool>) {
                            *target = false;
                        } else if constexpr (std::is_same_v<T, std::string>) {
                            *target = o.defaultValue;
                        } else if constexpr (std::is_same_v<T, int64_t>) {
                            *target = 0;
                            // An unparsable default leaves 0, because parseInteger writes only on
                            // success.
                            if (!o.defaultValue.empty()) parseInteger(o.defaultValue, *target);
                        } else {
                            target->clear();
                            int64_t v = 0;
                            // parseInteger returns no text on success, hence the negation: a list
                            // default is one value or none.
                            if (!o.defaultValue.empty() && !parseInteger(o.defaultValue, v)) target->push_back(v);
                        }
                    },
                    o.target);
            }
        }
    }

    const Parser& parser_;
    const std::vector<std::string>& args_;
    std::size_t next_ = 0;
    // Indexed [command][option], in the same order as parser_.commands and their options.
    std::vector<std::vector<bool>> given_;
    Result result_;
};

// One option line: the head padded to the description column, then the
// description wrapped at blanks so that no line passes `width` columns.
void appendOptionLine(std::string& out, const std::string& head, const std::string& description,
                      std::size_t column, std::size_t width) {
    out += head;
    if (description.empty()) {
        out += '\n';
        return;
    }
    // column is the longest head plus kGap, so this padding is not negative.
    out.append(column - head.size(), ' ');
    // room is the width left for description text, and at least 1.
    const std::size_t room = width > column ? width - column : 1;
    std::string_view text = description;
    while (text.size() > room) {
        // Break at the last blank within room; a word longer than room stays whole and breaks at
        // the next blank after it, or not at all when none follows. E.g. with room 10, "alpha beta
        // gamma" breaks at 10 into "alpha beta" and "gamma".
        std::size_t cut = text.rfind(' ', room);
        if (cut == std::string_view::npos || cut == 0) cut = text.find(' ', room);
        if (cut == std::string_view::npos) break;
        std::string_view piece = text.substr(0, cut);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        out += piece;
        out += '\n';
        // Continuation lines are indented to the description column; the blanks around the cut are
        // dropped.
        out.append(column, ' ');
        text.remove_prefix(cut);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
    out += text;
    out += '\n';
}

}  // namespace

Result parse(const Parser& parser, const std::vector<std::string>& args) {
    return Parse(parser, args).run();
}

std::string helpScreen(const Parser& parser, int command, int width) {
    // A negative or out-of-range command gives the top-level screen with the command list.
    const Command* active = command >= 0 && static_cast<std::size_t>(command) < parser.commands.size()
                                ? &parser.commands[static_cast<std::size_t>(command)]
                                : nullptr;
    std::string out = "Usage:\n  " + parser.program + " [OPTIONS] ";
    out += active ? active->word + " [" + active->word + "-OPTIONS]" : std::string("<command>");
    out += '\n';

    struct Line {
        std::string head;
        std::string description;
    };
    auto lines = [](const std::vector<Option>& options, std::size_t indent) {
        std::vector<Line> v;
        for (const Option& o : options) {
            // Heads of value-taking options end in ':', as in "/o, /out:".
            Line l{std::string(indent, ' ') + displayForm(o) + (takesValue(o) ? ":" : ""), o.description};
            if (!o.defaultValue.empty()) l.description += " (default: " + o.defaultValue + ")";
            v.push_back(std::move(l));
        }
        return v;
    };
    const std::vector<Line> help = lines(helpOptions(), kHelpIndent);
    const std::vector<Line> own = active ? lines(active->options, kOptionIndent) : std::vector<Line>{};

    // Help and command options share one description column. At top level the heads are "  /?" and
    // "  /h, /help", so column is 11 + 2 = 13.
    std::size_t column = 0;
    for (const auto* group : {&help, &own})
        for (const Line& l : *group) column = std::max(column, l.head.size());
    column += kGap;
    const std::size_t wanted = width > 0 ? static_cast<std::size_t>(width) : 0;
    // The requested width is kept only when it leaves at least kMinDescriptionRoom columns past
    // column, and zero or negative widths fall back. With column 13, width 80 is kept and width 20
    // falls back.
    const std::size_t effective =
        wanted >= column + kMinDescriptionRoom ? wanted : static_cast<std::size_t>(platform::kDefaultColumns);

    out += "\nHelp Options:\n";
    for (const Line& l : help) appendOptionLine(out, l.head, l.description, column, effective);

    if (active) {
        out += "\n[" + active->word + " command options]\n";
        for (const Line& l : own) appendOptionLine(out, l.head, l.description, column, effective);
        // A command's screen lists its options and no command list.
        return out;
    }

    std::vector<const Command*> sorted;
    std::size_t longest = 0;
    for (const Command& c : parser.commands) {
        sorted.push_back(&c);
        longest = std::max(longest, c.word.size());
    }
    // Commands are listed by word, each description starting kGap columns past the longest word.
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->word < b->word; });
    out += "\nAvailable commands:\n";
    for (const Command* c : sorted) {
        out += "  " + c->word + std::string(longest - c->word.size() + kGap, ' ') + c->description;
        out += '\n';
    }
    return out;
}

}  // namespace cli
