// The program's --help: options in named groups (CLI11's group()), every
// line within 80 columns, descriptions wrapped under their option.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle::cli {

// Help is wrapped to this width.
inline constexpr std::size_t help_width = 80;

// The group of -h and -V, shown last.
inline constexpr std::string_view help_group = "Help";

class HelpFormatter : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
};

// `text` wrapped at spaces into lines of at most `width` columns, the first
// after `first`, the others after `indent` spaces; a word longer than a line
// stands on its own.
std::string wrapped(std::string_view first, std::string_view text, std::size_t indent,
                    std::size_t width = help_width);

}  // namespace brindle::cli
