// An Output writing into temporary files, read back as text.
#pragma once

#include "report/output.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace brindle::cli::test {

class CapturedOutput {
 public:
  CapturedOutput()
      : out_file_(std::tmpfile()), err_file_(std::tmpfile()), output_(out_file_.get(), err_file_.get()) {}

  Output& output() { return output_; }
  std::string out() { return read(out_file_.get()); }
  std::string err() { return read(err_file_.get()); }

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  using File = std::unique_ptr<std::FILE, Closer>;

  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::string text;
    std::rewind(f);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fseek(f, 0, SEEK_END);
    return text;
  }

  File out_file_;
  File err_file_;
  Output output_;
};

}  // namespace brindle::cli::test
