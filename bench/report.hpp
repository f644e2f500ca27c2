// Markdown tables and number formats for the benchmark's output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace brindle::bench {

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Prints a Markdown table with aligned columns, then a blank line.
  void print(std::FILE* out = stdout) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// A section heading and a line of explanation.
void heading(const std::string& title, const std::string& note = {});

std::string count(long long n);       // 45,513
std::string rate(double per_second);  // 12,345
std::string ratio(double r);          // 1.03
std::string millis(double seconds);   // 12.3 ms
std::string mib(double bytes);        // 12.3 MiB

}  // namespace brindle::bench
