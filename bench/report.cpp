/*
 * Lays out benchmark results as Markdown and formats their numbers. The formatters return strings
 * that callers put into table cells, and Table looks at a cell's first character to tell figures
 * from text.
 */
#include "report.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace brindle::bench {

void Table::print(std::FILE* out) const {
  // The header fixes the number of columns, each at least three characters wide.
  std::vector<std::size_t> width(header_.size(), 3);
  auto widen = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], cells[i].size());
  };
  widen(header_);
  for (const auto& r : rows_) widen(r);
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "|";
    for (std::size_t i = 0; i < width.size(); ++i) {
      // A short row is filled up with empty cells; cells beyond the header are dropped.
      const std::string& c = i < cells.size() ? cells[i] : std::string();
      // Text left, figures right.
      const bool figure = !c.empty() && (std::isdigit(static_cast<unsigned char>(c[0])) != 0 || c[0] == '-');
      const std::string pad(width[i] - c.size(), ' ');
      s.append(" ").append(figure ? pad : c).append(figure ? c : pad).append(" |");
    }
    fmt::print(out, "{}\n", s);
  };
  line(header_);
  std::string rule = "|";
  for (auto w : width) rule += std::string(w + 2, '-') + "|";
  fmt::print(out, "{}\n", rule);
  for (const auto& r : rows_) line(r);
  fmt::print(out, "\n");
  std::fflush(out);
}

void heading(const std::string& title, const std::string& note) {
  fmt::print("### {}\n\n", title);
  if (!note.empty()) fmt::print("{}\n\n", note);
  std::fflush(stdout);
}

std::string count(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: in 45513 that is at i = 2,
    // giving 45,513.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string rate(double per_second) {
  // A division by zero shows as a dash, which the table aligns like a figure.
  if (!std::isfinite(per_second)) return "-";
  if (per_second < 100) return fmt::format("{:.1f}", per_second);
  return count(std::llround(per_second));
}

std::string ratio(double r) { return std::isfinite(r) ? fmt::format("{:.2f}", r) : "-"; }

std::string millis(double seconds) {
  const double ms = seconds * 1e3;
  // The unit follows the size: 0.0123 gives 12.3 ms, and 1.5 gives 1.50 s.
  return ms < 10     ? fmt::format("{:.2f} ms", ms)
         : ms < 1000 ? fmt::format("{:.1f} ms", ms)
                     : fmt::format("{:.2f} s", seconds);
}

std::string mib(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024.0)); }

}  // namespace brindle::bench
