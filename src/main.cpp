// scxbatch: batch chores over many single-crystal diffraction datasets.
// The entry: streams, banner, command line, and the chosen command's run.
#include <string>
#include <vector>

#include "basic.h"
#include "cli.h"
#include "options.h"
#include "paths.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace {

void writeStandardOutput(const std::string& text) {
    platform::File out = platform::File::standardOutput();
    out.write(text);
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepareStandardStreams();
    std::vector<std::string> args = platform::commandLine(argc, argv);
    std::string program = invocationName(args.empty() ? std::string() : args[0]);

    static Options options;
    logMessage(format("%s - v%s - sequential runner of Crysalis and shelx for multiple single crystal datasets\n",
                      program, SCX_VERSION));
    // --version alone: the version on standard output, for scripts and
    // packagers (the banner above says it too, on the log channel).
    if (args.size() == 2 && args[1] == "--version") {
        writeStandardOutput(format("%s %s\n", program, SCX_VERSION));
        return 0;
    }

    cli::Parser parser = commandLineOf(options, program);
    parser.slashPaths = platform::slashBeginsPaths();
    std::vector<std::string> words(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    cli::Result result = cli::parse(parser, words);
    if (result.status != cli::Result::Status::Ok) {
        int width = platform::consoleWidth();
        std::string screen = cli::helpScreen(parser, result.command, width > 0 ? width : platform::kDefaultColumns);
        if (result.status == cli::Result::Status::Help) {
            // Twice, with an empty line between: what users and their
            // scripts have always been given for -h.
            writeStandardOutput(screen + "\n" + screen);
            return 0;
        }
        platform::File::standardError().write(result.message + "\n");
        writeStandardOutput(screen);
        return 1;
    }

    const cli::Command& command = parser.commands[static_cast<size_t>(result.command)];
    // A command in the table without an action is a fault of this program:
    // it must not pass for a run that did its work.
    if (!command.run) fatalMessage(format("%s: command %s has nothing to run", program, command.word));
    return command.run();
}
