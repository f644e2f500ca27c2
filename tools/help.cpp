/*
 * Lays out the help text of a CLI11 command, from its description and usage line to its footer.
 * make_help selects what to list, option_name and entry form the two columns, and wrapped breaks
 * the lines. The column where descriptions start is shared by all lists, so they align with each
 * other.
 */
#include "help.hpp"

#include <algorithm>
#include <vector>

namespace brindle::cli {
namespace {

// Where descriptions start.
constexpr std::size_t description_column = 26;

// "-j, --jobs N", "--source CONNINFO", "USERNAME...".
std::string option_name(const CLI::Option* opt) {
  if (opt->nonpositional()) {
    std::string name;
    for (const std::string& s : opt->get_snames()) name += (name.empty() ? "-" : ", -") + s;
    for (const std::string& l : opt->get_lnames()) name += (name.empty() ? "--" : ", --") + l;
    // A type size of 0 marks a flag, which takes no value to name.
    if (opt->get_type_size() != 0) {
      // The name given by type_name(), without what validators added to it.
      std::string type = opt->get_type_name();
      // Turns "N:POSITIVE" into "N"; without a colon, find gives npos and the whole name stays.
      type = type.substr(0, type.find(':'));
      if (!type.empty()) name += " " + type;
    }
    return name;
  }
  return opt->get_name() + (opt->get_expected_max() > 1 ? "..." : "");
}

std::string entry(std::string_view name, std::string_view description) {
  std::string head = "  " + std::string(name);
  // Keeps at least two spaces between the columns. A name of up to 22 characters fits beside its
  // description: "-j, --jobs N" makes a head of 14, padded to 26. A longer name gets a line of its
  // own.
  if (head.size() + 2 > description_column)
    return head + "\n" + wrapped(std::string(description_column, ' '), description, description_column);
  head.resize(description_column, ' ');
  return wrapped(head, description, description_column);
}

std::string usage(const CLI::App* app, const std::string& name) {
  std::string line = "  " + name;
  // The empty filter selects all subcommands; the overload without an argument returns only those
  // parsed from the command line.
  if (!app->get_subcommands({}).empty()) return line + " COMMAND [OPTION]...\n";
  line += " [OPTION]...";
  for (const CLI::Option* p : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    const std::string n = option_name(p);
    // Brackets mark an argument that may be left out, as in "[USERNAME...]".
    line += " " + (p->get_required() ? n : "[" + n + "]");
  }
  return line + "\n";
}

}  // namespace

// Fills lines greedily, counting bytes. The first word follows first directly, so first must bring
// its own spacing. Runs of spaces collapse to one, and a word longer than a line is left whole.
std::string wrapped(std::string_view first, std::string_view text, std::size_t indent, std::size_t width) {
  std::string out(first), line_start;
  std::size_t column = first.size();
  bool line_empty = true;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    at = end;
    // The 1 is the space before the word. With width 80 and column 74, a word of 5 reaches 80 and
    // stays, while one of 6 moves to the next line.
    if (!line_empty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out + "\n";
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
  // CLI11 names a subcommand after its parents: "brindle migrate".
  const std::string full = name.empty() ? app->get_name() : name;

  std::string out = wrapped("", app->get_description(), 0);
  out += "\nUsage:\n" + usage(app, full);

  const auto positionals = app->get_options([](const CLI::Option* o) { return o->get_positional(); });
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    for (const CLI::Option* p : positionals) out += entry(option_name(p), p->get_description());
  }
  if (const auto commands = app->get_subcommands({}); !commands.empty()) {
    out += "\nCommands:\n";
    for (const CLI::App* c : commands) out += entry(c->get_name(), c->get_description());
  }
  // The groups in the order their first option was added, help last.
  std::vector<std::string> groups = app->get_groups();
  // The partition must be stable, or the other groups would lose their order.
  std::stable_partition(groups.begin(), groups.end(), [](const std::string& g) { return g != help_group; });
  for (const std::string& group : groups) {
    const auto options =
        app->get_options([&](const CLI::Option* o) { return o->nonpositional() && o->get_group() == group; });
    // A group may hold only positionals, which are listed above; its heading would otherwise stand
    // over nothing.
    if (options.empty()) continue;
    out += "\n" + group + ":\n";
    for (const CLI::Option* o : options) out += entry(option_name(o), o->get_description());
  }
  // Ensures one blank line before the footer without doubling one it brings itself. The footer is
  // not wrapped, so its own line breaks stand.
  if (const std::string& footer = app->get_footer(); !footer.empty())
    out += (footer.starts_with('\n') ? "" : "\n") + footer;
  return out;
}

}  // namespace brindle::cli
