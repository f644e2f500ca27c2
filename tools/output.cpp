#include "output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace brindle::cli {
namespace {

constexpr std::size_t min_scrubbed = 4;

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// A secret is replaced where it stands as a word of its own: a byte of a
// name (letters, digits, '_', '-', UTF-8) next to it means it is only a part
// of a longer name, which is left as it is.
bool is_name_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c >= 0x80;
}

}  // namespace

Output::Output(std::FILE* out, std::FILE* err) : out_(out), err_(err), tty_(::isatty(::fileno(err)) == 1) {
  if (const char* pw = std::getenv("PGPASSWORD"); pw != nullptr) add_secrets({pw});
}

void Output::add_secrets(const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    if (s.size() >= min_scrubbed && std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end())
      secrets_.push_back(s);
  // Longest first, so a secret containing another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Output::scrub(std::string_view text) const {
  std::string s(text);
  for (const auto& secret : secrets_) {
    for (std::size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 1)) {
      // A run of back-to-back occurrences counts as one word.
      std::size_t end = at + secret.size();
      while (s.compare(end, secret.size(), secret) == 0) end += secret.size();
      const bool starts_word = at == 0 || !is_name_byte(static_cast<unsigned char>(s[at - 1]));
      const bool ends_word = end == s.size() || !is_name_byte(static_cast<unsigned char>(s[end]));
      if (!starts_word || !ends_word) {
        at = end - 1;
        continue;
      }
      const std::string stars((end - at) / secret.size() * 4, '*');
      s.replace(at, end - at, stars);
      at += stars.size() - 1;
    }
  }
  return s;
}

std::string Output::clean(std::string_view text) const {
  const std::string s = scrub(text);
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\t')
      out += ' ';
    else if (c < 0x20 || c == 0x7f)
      append_escaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

void Output::write_line(std::FILE* f, std::string_view prefix, std::string_view line) {
  if (tty_ && !progress_.empty()) std::fputs("\r\x1b[K", err_);
  const std::string text = std::string(prefix) + clean(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  if (tty_ && !progress_.empty()) {
    std::fputs(progress_.c_str(), err_);
    std::fflush(err_);
  }
}

void Output::result(std::string_view line) { write_line(out_, "", line); }

void Output::error(std::string_view line) { write_line(err_, "brindle: ", line); }

void Output::json(const nlohmann::json& document) {
  // Names from a database need not be UTF-8: invalid bytes become U+FFFD
  // instead of an exception.
  const std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Output::progress(std::string line) {
  if (!tty_) return;
  progress_ = clean(line);
  // A line wider than the terminal would wrap, and "\r" would then redraw only its last part.
  winsize size{};
  if (::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && progress_.size() >= size.ws_col) {
    std::size_t cut = size.ws_col - 1;
    while (cut > 0 && (static_cast<unsigned char>(progress_[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    progress_.resize(cut);
  }
  std::fputs("\r\x1b[K", err_);
  std::fputs(progress_.c_str(), err_);
  std::fflush(err_);
}

void Output::end_progress() {
  if (!tty_ || progress_.empty()) return;
  std::fputs("\r\x1b[K", err_);
  std::fflush(err_);
  progress_.clear();
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace brindle::cli
