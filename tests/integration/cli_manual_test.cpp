// The manual page brindle(1) lists the same commands, options and exit codes
// as the program's --help.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brindle::test {
namespace {

using Names = std::set<std::string>;

// One --help page reduced to what the test compares, whether it is brindle's own page or one
// command's. An option is stored once per spelling, so a short and a long form are two entries; a
// command page may leave commands empty.
struct Help {
  Names commands;
  Names options;
  std::map<int, std::string> exit_codes;
};

// Reads CLI11's help: the "Subcommands:", "Options:" and "Exit codes:" blocks.
Help parse_help(const std::string& text) {
  Help help;
  std::istringstream in(text);
  std::string line, block;
  // Matches exactly two spaces, digits, two spaces and the text: "  3  not found" gives code 3 and
  // "not found".
  static const std::regex exit_line(R"(^  (\d+)  (.*)$)");
  while (std::getline(in, line)) {
    // An unindented line opens a new block, and block keeps its whole text, colon included, for
    // the comparisons below.
    if (!line.empty() && line[0] != ' ') {
      block = line;
      continue;
    }
    // Entries are indented by exactly two spaces. Deeper lines continue a description and are
    // skipped, so a dash there is not taken for an option. The size check comes before line[2] is
    // read.
    if (!line.starts_with("  ") || line.size() < 3 || line[2] == ' ') continue;
    const std::string first = line.substr(2, line.find(' ', 2) - 2);
    std::smatch m;
    if (block == "Commands:") {
      help.commands.insert(first);
    } else if (block != "Usage:" && block != "Arguments:" && first.starts_with("-")) {
      // Any group of options: "  -j, --jobs N   description".
      std::istringstream names(line.substr(2, line.find("  ", 2) - 2));
      // With "  -j, --jobs N   description" the part before the double space is "-j, --jobs N".
      // Splitting at the comma, trimming and cutting at the next space leaves "-j" and "--jobs",
      // without the value's name.
      for (std::string name; std::getline(names, name, ',');) {
        name.erase(0, name.find_first_not_of(' '));
        help.options.insert(name.substr(0, name.find(' ')));
      }
    } else if (block == "Exit codes:" && std::regex_match(line, m, exit_line)) {
      help.exit_codes[std::stoi(m[1])] = m[2];
    }
  }
  return help;
}

// The manual's side of the comparison. Options stay apart by section, so that each command's set
// can be held against that command's own --help.
struct Manual {
  std::map<std::string, Names> options;  // by section: "OPTIONS", or a command's name
  Names commands;
  std::map<int, std::string> exit_codes;
};

// Reads scdoc's roff: a definition's term is the line before ".RS"; its text
// runs to the next ".P" or ".RE".
Manual parse_manual(const std::string& roff) {
  Manual manual;
  std::vector<std::string> lines;
  std::istringstream in(roff);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  static const std::regex option_term(R"(\\fB(--?[A-Za-z0-9][A-Za-z0-9-]*)\\fR)");
  static const std::regex exit_term(R"(^\\fB(\d+)\\fR$)");
  std::string section, subsection;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with(".SH ")) {
      section = line.substr(4);
      // A subsection belongs to the section it stands in; without the reset, the last command's
      // name would outlive COMMANDS.
      subsection.clear();
    } else if (line.starts_with(".SS ")) {
      subsection = line.substr(4);
      if (section == "COMMANDS") manual.commands.insert(subsection);
    } else if (i + 1 < lines.size() && lines[i + 1].starts_with(".RS")) {
      std::smatch m;
      if (section == "EXIT STATUS" && std::regex_match(line, m, exit_term)) {
        std::string text;
        // The text starts at i + 2, past the ".RS" line, and its lines are joined by single spaces
        // so that wrapping in the roff does not matter.
        for (std::size_t j = i + 2; j < lines.size() && lines[j] != ".P" && lines[j] != ".RE"; ++j)
          text += (text.empty() ? "" : " ") + lines[j];
        // The zero-width escape \& prints nothing, so it is dropped before the text is compared
        // with --help.
        manual.exit_codes[std::stoi(m[1])] = std::regex_replace(text, std::regex(R"(\\&)"), "");
      } else if (section == "OPTIONS" || section == "COMMANDS") {
        Names& names = manual.options[section == "OPTIONS" ? section : subsection];
        // One term can hold several spellings: \fB-j\fR, \fB--jobs\fR adds both "-j" and "--jobs".
        for (std::sregex_iterator it(line.begin(), line.end(), option_term), end; it != end; ++it)
          names.insert((*it)[1]);
      }
    }
  }
  return manual;
}

#if defined(BRINDLE_CLI_PATH) && defined(BRINDLE_MAN_PAGE)
std::string brindle_help(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {BRINDLE_CLI_PATH};
  argv.insert(argv.end(), command.begin(), command.end());
  argv.push_back("--help");
  const ProcessResult r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(CliManual, ListsTheSameCommandsOptionsAndExitCodesAsHelp) {
  std::ifstream file(BRINDLE_MAN_PAGE);
  ASSERT_TRUE(file) << "cannot read " << BRINDLE_MAN_PAGE;
  std::stringstream roff;
  roff << file.rdbuf();
  Manual manual = parse_manual(roff.str());

  const Help top = parse_help(brindle_help({}));
  // With no commands parsed, the loop at the end would run zero times and check nothing.
  ASSERT_FALSE(top.commands.empty());
  EXPECT_EQ(manual.commands, top.commands) << "the commands of brindle --help and of the manual differ";
  EXPECT_EQ(manual.options.at("OPTIONS"), top.options) << "brindle's own options differ";

  ASSERT_FALSE(top.exit_codes.empty());
  // Equal sizes, together with each code of --help being found below, mean that the manual has no
  // extra code either.
  EXPECT_EQ(manual.exit_codes.size(), top.exit_codes.size());
  for (const auto& [code, text] : top.exit_codes) {
    SCOPED_TRACE("exit code " + std::to_string(code));
    ASSERT_TRUE(manual.exit_codes.contains(code)) << "missing from the manual";
    // Only the beginning must agree: the manual may go on to explain a code further.
    EXPECT_TRUE(manual.exit_codes.at(code).starts_with(text))
        << "the manual says \"" << manual.exit_codes.at(code) << "\", --help \"" << text << "\"";
  }

  for (const std::string& command : top.commands) {
    SCOPED_TRACE(command);
    const Help help = parse_help(brindle_help({command}));
    Names options = help.options;
    options.erase("-h");  // every command takes --help, described once under OPTIONS
    options.erase("--help");
    EXPECT_FALSE(options.empty());
    // For a command the manual lacks, operator[] yields an empty set, which shows up as a
    // difference instead of an exception.
    EXPECT_EQ(manual.options[command], options)
        << "the options of brindle " << command << " --help and of the manual differ";
    EXPECT_EQ(help.exit_codes, top.exit_codes);
  }
}
#else
TEST(CliManual, ListsTheSameCommandsOptionsAndExitCodesAsHelp) {
  // The same test name is registered in both builds, so a build without the program reports a skip
  // and not a missing test.
  GTEST_SKIP() << "built without the brindle program or its manual page";
}
#endif

}  // namespace
}  // namespace brindle::test
