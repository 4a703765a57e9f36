// The progress of a refinement batch, for the person at the terminal.
//
// When standard error is a terminal, one status line stays at its bottom,
// redrawn in place: the dataset's position and count, its name, which
// SHELXL run is going, the time so far and an estimate of the time left
// from the datasets done. Every message of the log channel that goes to a
// terminal takes the line off first and puts it back afterwards, so that
// messages stay whole. At the end the line goes and a summary takes its
// place: the counts, then each dataset that did not refine and where it
// stopped. Off a terminal nothing at all is written.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "basic.h"

using Seconds = std::chrono::seconds;

// What the status line says.
struct ProgressStatus {
    int position = 0;  // of the current dataset, from 1
    int count = 0;     // datasets in the batch
    std::string name;  // the dataset's directory name
    int run = 0;       // SHELXL run going, 1 or 2; 0 while the instructions are written
    Seconds elapsed{0};
    std::optional<Seconds> left;  // none before the first dataset is done
};

// The status line in at most width columns, for instance
//   [3/120] CuPz_100K - SHELXL run 1 of 2 - 0:12:05 elapsed, about 7:41:10 left
// When it does not fit, the words give way to a short form
//   [3/120] CuPz_100K - run 1/2 - 0:12:05, 7:41:10 left
// then the name gives up its middle, and on a very narrow terminal the line
// is cut at its end. Control characters and bytes that are no UTF-8 in the
// name show as "?".
std::string renderStatus(const ProgressStatus& status, int width);

// The closing line: datasets refined, failed, and the total time.
std::string renderSummary(int refined, int failed, Seconds total);

// A dataset that did not refine: its directory name, and the step where it
// stopped with the reason, for instance "SHELXL run 1: exit status 1".
struct Failure {
    std::string name;
    std::string where;
};

// The lines under the closing line, one "  NAME: WHERE" per dataset, each
// wrapped into lines of at most width columns that go on indented by four
// blanks:
//   CuPz_160K: SHELXL run 1: exit status 1
//   CuPz_190K: no CIF
// Names and reasons show control characters and bytes that are no UTF-8 as
// "?", as on the status line. Every line ends in LF.
std::string renderFailures(const std::vector<Failure>& failures, int width);

// Text broken into lines of at most width columns: at blanks (a run of them
// counts as one and goes at the break), and inside a word that is longer
// than a line. The first line begins with first blanks, the others with
// rest; on a terminal too narrow for them there is no indent. The text must
// be valid UTF-8.
std::vector<std::string> wrapText(std::string_view text, int width, int first, int rest);

// A duration as hours, minutes and seconds: 0:00:07, 1:02:03, 112:00:00.
std::string clockText(Seconds time);

// Columns that a UTF-8 text takes on a terminal (wide East Asian letters
// two, combining marks none).
int displayWidth(std::string_view text);

class Progress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Reads the steady clock and shows itself on a terminal.
    Progress();
    // Reads clock; talks to the terminal only when terminal is true (when it
    // is false the status is kept but never shown).
    Progress(Clock clock, bool terminal);

    // The batch of count datasets begins. logToOutput tells where the log
    // channel writes: standard output (true) or standard error. Shows the
    // line when standard error is a terminal.
    void start(int count, bool logToOutput);
    // The next dataset begins.
    void dataset(const std::string& name);
    // SHELXL run 1 or 2 of the current dataset begins.
    void shelxl(int run);
    // The current dataset came through every step.
    void refined();
    // The current dataset stopped: where says at which step and why.
    void failed(std::string where);
    // The batch is over: the line goes, the summary comes (terminal only).
    void finish();

    // What the line says at this moment.
    ProgressStatus status() const;
    // What the summary says at this moment.
    std::string summary() const;
    int refinedCount() const { return refined_; }
    int failedCount() const { return done_ - refined_; }
    // The datasets done that did not refine, in order.
    const std::vector<Failure>& failures() const { return failures_; }

private:
    void closeDataset();
    void draw();
    // Columns of the terminal on standard error; platform::kDefaultColumns
    // when it does not say.
    static int width();

    Clock clock_;
    bool terminal_;
    bool shown_ = false;  // the line is on the terminal
    LogSink inner_;       // the log channel's destination before start

    std::chrono::steady_clock::time_point start_, datasetStart_, lastDone_;
    int count_ = 0;
    int position_ = 0;  // 0 before the first dataset
    bool open_ = false;  // a dataset is under way
    bool currentRefined_ = false;
    int done_ = 0, refined_ = 0;
    int run_ = 0;
    std::string name_;
    std::string stopped_;  // where the current dataset stopped
    std::vector<Failure> failures_;
};
