// The progress of a refinement batch: terminal-safe dataset names, their
// width in columns, and the status line text (see progress.h).
#include "progress.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "format.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "utf8.h"

namespace {

int columns(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kNone[] = {{0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
    static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                                      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    for (const Range& r : kNone)
        if (c >= r.first && c <= r.last) return 0;
    for (const Range& r : kWide)
        if (c >= r.first && c <= r.last) return 2;
    return 1;
}

// A name made safe for the terminal: bytes that are no UTF-8 and control
// characters (which could move the cursor or start an escape sequence)
// become "?".
std::string printable(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        utf8::Char c = utf8::decode(name.substr(i));
        if (!c.valid || c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0)) {
            out += '?';
        } else {
            out.append(name.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

// The longest start of valid UTF-8 text that takes at most cols columns.
std::string_view head(std::string_view s, int cols) {
    size_t i = 0;
    int used = 0;
    while (i < s.size()) {
        utf8::Char c = utf8::decode(s.substr(i));
        int w = columns(c.code);
        if (used + w > cols) break;
        used += w;
        i += c.length;
    }
    return s.substr(0, i);
}

// The longest end of valid UTF-8 text that takes at most cols columns.
std::string_view tail(std::string_view s, int cols) {
    size_t from = s.size();
    int used = 0;
    while (from > 0) {
        size_t start = from - 1;
        while (start > 0 && utf8::isContinuation(s[start])) --start;
        int w = columns(utf8::decode(s.substr(start)).code);
        if (used + w > cols) break;
        used += w;
        from = start;
    }
    return s.substr(from);
}

// The name in at most cols columns (at least four), its middle given up
// for "...": the start and the end of a name tell datasets apart.
std::string shorten(std::string_view name, int cols) {
    std::string_view front = head(name, (cols - 3) / 2);
    std::string_view back = tail(name, cols - 3 - displayWidth(front));
    return std::string(front) + "..." + std::string(back);
}

}  // namespace

int displayWidth(std::string_view text) {
    std::string safe = printable(text);
    int cols = 0;
    for (size_t i = 0; i < safe.size();) {
        utf8::Char c = utf8::decode(std::string_view(safe).substr(i));
        cols += columns(c.code);
        i += c.length;
    }
    return cols;
}

std::string clockText(Seconds time) {
    long long s = std::max<long long>(time.count(), 0);
    std::string mm = std::to_string(s / 60 % 60), ss = std::to_string(s % 60);
    return std::to_string(s / 3600) + ":" + (mm.size() < 2 ? "0" : "") + mm + ":" + (ss.size() < 2 ? "0" : "") + ss;
}

std::string renderStatus(const ProgressStatus& st, int width) {
    if (width <= 0) return std::string();
    std::string prefix = format("[%d/%d] ", st.position, st.count);
    std::string name = printable(st.name);
    std::string elapsed = clockText(st.elapsed), left = st.left ? clockText(*st.left) : std::string();
    // In words when there is room, else in short.
    std::string full = st.run > 0 ? format(" - SHELXL run %d of 2", st.run) : std::string(" - preparing");
    full += format(" - %s elapsed", elapsed);
    if (st.left) full += format(", about %s left", left);
    std::string brief = st.run > 0 ? format(" - run %d/2", st.run) : std::string(" - preparing");
    brief += format(" - %s", elapsed);
    if (st.left) brief += format(", %s left", left);
    for (const std::string* suffix : {&full, &brief}) {
        std::string line = prefix + name + *suffix;
        if (displayWidth(line) <= width) return line;
    }
    // The name gives up its middle, down to a few columns; on a terminal too
    // narrow even for that the line is cut at its end.
    constexpr int kShortestName = 10;
    int room = width - displayWidth(prefix) - displayWidth(brief);
    int keep = std::max(room, kShortestName);
    if (displayWidth(name) > keep) name = shorten(name, keep);
    std::string line = prefix + name + brief;
    if (displayWidth(line) > width) line = std::string(head(line, width));
    return line;
}

std::string renderSummary(int refined, int failed, Seconds total) {
    return format("%d %s refined, %d failed, %s in total", refined, refined == 1 ? "dataset" : "datasets", failed,
                  clockText(total));
}

std::vector<std::string> wrapText(std::string_view text, int width, int first, int rest) {
    width = std::max(width, 1);
    // An indent only where it leaves room for a word of some length.
    constexpr int kLeastRoom = 10;
    if (first + kLeastRoom > width) first = 0;
    if (rest + kLeastRoom > width) rest = 0;
    std::vector<std::string> lines;
    std::string line(static_cast<size_t>(first), ' ');
    int used = first;
    bool bare = true;  // no word on the line yet
    auto next = [&] {
        lines.push_back(line);
        line.assign(static_cast<size_t>(rest), ' ');
        used = rest;
        bare = true;
    };
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = std::min(text.find(' ', i), text.size());
        std::string_view word = text.substr(i, end - i);
        i = end;
        int cols = displayWidth(word);
        if (!bare && used + 1 + cols <= width) {
            line += ' ';
            line.append(word);
            used += 1 + cols;
            continue;
        }
        if (!bare) next();
        // A word longer than a line is cut, at least one letter a line.
        while (used + cols > width) {
            std::string_view piece = head(word, width - used);
            if (piece.empty()) piece = word.substr(0, utf8::decode(word).length);
            line.append(piece);
            word.remove_prefix(piece.size());
            cols = displayWidth(word);
            next();
        }
        if (!word.empty()) {
            line.append(word);
            used += cols;
            bare = false;
        }
    }
    if (!bare || lines.empty()) lines.push_back(line);
    return lines;
}

std::string renderFailures(const std::vector<Failure>& failures, int width) {
    std::string out;
    for (const Failure& f : failures) {
        for (const std::string& line : wrapText(printable(f.name + ": " + f.where), width, 2, 4)) out += line + "\n";
    }
    return out;
}

Progress::Progress() : Progress(std::chrono::steady_clock::now, true) {}

Progress::Progress(Clock clock, bool terminal) : clock_(std::move(clock)), terminal_(terminal) {
    start_ = datasetStart_ = lastDone_ = clock_();
}

void Progress::start(int count, bool logToOutput) {
    start_ = datasetStart_ = lastDone_ = clock_();
    count_ = count;
    terminal_ = terminal_ && platform::isTerminal(platform::StandardStream::Error);
    if (!terminal_) return;
    // Messages to a terminal take the line off while they are written.
    if (logToOutput && !platform::isTerminal(platform::StandardStream::Output)) return;
    inner_ = logSink();
    setLogSink([this](std::string_view message) {
        platform::hideStatus();
        inner_(message);
        if (shown_) draw();
    });
}

void Progress::dataset(const std::string& name) {
    closeDataset();
    ++position_;
    name_ = name;
    run_ = 0;
    open_ = true;
    datasetStart_ = clock_();
    draw();
}

void Progress::shelxl(int run) {
    run_ = run;
    draw();
}

void Progress::refined() { currentRefined_ = true; }

void Progress::failed(std::string where) { stopped_ = std::move(where); }

void Progress::finish() {
    closeDataset();
    if (!terminal_) return;
    platform::hideStatus();
    shown_ = false;
    if (inner_) setLogSink(std::move(inner_));
    inner_ = nullptr;
    platform::File::standardError().write(summary() + "\n" + renderFailures(failures_, width() - 1));
}

ProgressStatus Progress::status() const {
    using std::chrono::duration_cast;
    auto now = clock_();
    ProgressStatus st;
    st.position = position_;
    st.count = count_;
    st.name = name_;
    st.run = run_;
    st.elapsed = duration_cast<Seconds>(now - start_);
    if (done_ > 0) {
        // The mean time of the datasets done, for each one still to come;
        // the current one has had part of its share already.
        auto mean = (lastDone_ - start_) / done_;
        int after = count_ - done_ - (open_ ? 1 : 0);
        auto current = open_ ? std::max(mean - (now - datasetStart_), decltype(mean)::zero()) : decltype(mean)::zero();
        st.left = duration_cast<Seconds>(mean * std::max(after, 0) + current);
    }
    return st;
}

std::string Progress::summary() const {
    return renderSummary(refined_, done_ - refined_, std::chrono::duration_cast<Seconds>(clock_() - start_));
}

void Progress::closeDataset() {
    if (!open_) return;
    open_ = false;
    ++done_;
    if (currentRefined_) {
        ++refined_;
    } else {
        failures_.push_back({name_, stopped_.empty() ? std::string("not refined") : stopped_});
    }
    currentRefined_ = false;
    stopped_.clear();
    lastDone_ = clock_();
}

int Progress::width() {
    int width = platform::terminalWidth(platform::StandardStream::Error);
    return width > 0 ? width : platform::kDefaultColumns;
}

void Progress::draw() {
    if (!terminal_ || position_ == 0) return;
    // One column stays free: a line that fills the last one wraps on some
    // terminals.
    platform::showStatus(renderStatus(status(), width() - 1));
    shown_ = true;
}
