// The shared option parser, through a small command: a flag, an option with a value, and
// operands where the command takes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"

namespace kvlink_tool {
namespace {

struct Parsed {
  bool help = false;
  bool hex = false;
  std::vector<std::string> ports;  // every value --port was given, in order
  std::vector<std::string> operands;
  std::string error;  // the UsageError's message, empty when none
};

Parsed Parse(std::vector<std::string> arguments, bool takesOperands) {
  Parsed parsed;
  const std::vector<OptionSpec> options = {
      Flag("--hex", &parsed.hex),
      {"--port", true, [&](const std::string& value) { parsed.ports.push_back(value); }},
  };
  ArgumentReader reader(std::move(arguments));
  try {
    parsed.help = ParseOptions(reader, options, takesOperands ? &parsed.operands : nullptr);
  } catch (const UsageError& error) {
    parsed.error = error.what();
  }
  return parsed;
}

TEST(OptionParser, ReadsFlagsValuesAndOperands) {
  Parsed both = Parse({"--port", "5", "--hex", "a.bin"}, true);
  EXPECT_EQ("", both.error);
  EXPECT_TRUE(both.hex);
  EXPECT_EQ(std::vector<std::string>{"5"}, both.ports);
  EXPECT_EQ(std::vector<std::string>{"a.bin"}, both.operands);
  EXPECT_FALSE(both.help);

  EXPECT_EQ(std::vector<std::string>{"7"}, Parse({"--port=7"}, false).ports);
  // A later value replaces an earlier one in the commands; the parser hands over each.
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), Parse({"--port", "1", "--port=2"}, false).ports);
  // The argument after a value option is its value, whatever it looks like.
  EXPECT_EQ(std::vector<std::string>{"--hex"}, Parse({"--port", "--hex"}, false).ports);

  Parsed ended = Parse({"a", "--", "--hex", "-h"}, true);
  EXPECT_EQ("", ended.error);
  EXPECT_FALSE(ended.hex) << "after --, options are operands";
  EXPECT_FALSE(ended.help);
  EXPECT_EQ((std::vector<std::string>{"a", "--hex", "-h"}), ended.operands);
}

TEST(OptionParser, HelpStopsReadingWhereItStands) {
  for (const char* help : {"--help", "-h"}) {
    Parsed parsed = Parse({"--hex", help, "--frob", "--port"}, false);
    EXPECT_TRUE(parsed.help) << help;
    EXPECT_EQ("", parsed.error) << help << ": what follows help is not read";
    EXPECT_TRUE(parsed.hex) << help;
  }
  Parsed before = Parse({"--frob", "--help"}, false);
  EXPECT_FALSE(before.help);
  EXPECT_EQ("unknown option '--frob'", before.error);
}

TEST(OptionParser, RefusesWhatTheCommandDoesNotTake) {
  struct Case {
    std::vector<std::string> arguments;
    bool takesOperands;
    const char* error;
  };
  const Case cases[] = {
      {{"--frob"}, true, "unknown option '--frob'"},
      {{"-x"}, true, "unknown option '-x'"},
      {{"--hex=1"}, false, "option --hex takes no value"},
      {{"--port"}, false, "option --port needs a value"},
      {{"a.bin"}, false, "unexpected argument 'a.bin'"},
      {{"--"}, false, "unknown option '--'"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.arguments, c.takesOperands);
    EXPECT_EQ(c.error, parsed.error) << c.arguments[0];
    EXPECT_FALSE(parsed.help);
  }
}

}  // namespace
}  // namespace kvlink_tool
