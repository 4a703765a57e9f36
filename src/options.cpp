// The command-line table: every command with its options and its action.
#include "options.h"

cli::Parser commandLineOf(Options& o, const std::string& program) {
    // The shared strings keep the verbose and dir descriptions the same in every command's help.
    const char* verbose = "More info during processing";
    const char* dir = "Directory to extract cell data";
    cli::Parser p;
    p.program = program;
    // Every option's target points into a member of o, so parsing writes straight into the command
    // records that the actions then read. Because the actions capture o by reference, o must
    // outlive the returned parser. A dir default of "." means the current directory is walked when
    // -d is absent. Only shelx's res and line's line are required.
    p.commands = {
        {"cell",
         "Extract cell info from crysalis data",
         {
             {'v', "verbose", verbose, "", false, &o.Cell.Logging},
             {'d', "dir", dir, ".", false, &o.Cell.Dir},
             {'r', "re", "Regex for data in dir names", "", false, &o.Cell.Re},
             {'o', "out", "Output filename", "", false, &o.Cell.Out},
         },
         [&o] {
             o.Cell.run();
             return 0;
         }},
        {"shelx",
         "Run shelxl for all directories",
         {
             {'v', "verbose", verbose, "", false, &o.Shelx.Logging},
             {'r', "res", "Starting res file", "", true, &o.Shelx.Res},
             {'d', "dir", dir, ".", false, &o.Shelx.Dir},
         },
         [&o, program] {
             // program is captured by value because the parameter is a reference that could dangle
             // by the time the action runs. It is set just before run so that shelx has it.
             o.Shelx.program = program;
             o.Shelx.run();
             // Only shelx passes a status of its own through. The other actions return 0 whatever
             // their runs met.
             return o.Shelx.ExitStatus;
         }},
        {"line",
         "Extract a line from cifs",
         {
             {'v', "verbose", verbose, "", false, &o.Line.Logging},
             {'d', "dir", dir, ".", false, &o.Line.Dir},
             {'r', "re", "Regex for data in dir names", "", false, &o.Line.Re},
             {'o', "out", "Output filename", "", false, &o.Line.Out},
             {'l', "line", "Line number", "", true, &o.Line.Line},
             {'f', "no-fix", "Do not fix lines with error margins: 1.02(3) -> 1.02 0.03", "", false, &o.Line.NoFix},
             {'p', "part", "Take only certain part of the string", "", false, &o.Line.Parts},
         },
         [&o] {
             o.Line.run();
             return 0;
         }},
        {"proffit",
         "Create mac file for XX PROFFITBATCH command",
         {
             {'v', "verbose", verbose, "", false, &o.Proffit.Logging},
             {'d', "dir", "Directory to create crysalis mac file", ".", false, &o.Proffit.Dir},
             {'n', "name", "Output file name", "proffitbatch.mac", false, &o.Proffit.Name},
         },
         [&o] {
             o.Proffit.run();
             return 0;
         }},
    };
    return p;
}
