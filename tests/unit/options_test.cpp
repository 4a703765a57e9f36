// The program's command table: every command it accepts has something to
// run, so that no accepted command ends with status 0 having done nothing.
#include "options.h"

#include <gtest/gtest.h>

namespace {

TEST(Options, EveryCommandHasAnAction) {
    static Options options;
    cli::Parser parser = commandLineOf(options, "scxbatch");
    ASSERT_FALSE(parser.commands.empty());
    for (const cli::Command& c : parser.commands) EXPECT_TRUE(static_cast<bool>(c.run)) << c.word;
}

}  // namespace
