#include "output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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

void Output::result(std::string_view line) {
  if (!quiet_) write_line(out_, "", line);
}

void Output::error(std::string_view line) { write_line(err_, "brindle: ", line); }

void Output::log(std::string_view line) {
  if (quiet_) return;
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  write_line(
      err_,
      fmt::format("brindle: {:%FT%T}.{:03}Z ", std::chrono::floor<std::chrono::seconds>(now), ms.count()),
      line);
}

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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, surrogates or code points past U+10FFFF), 0 if there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continuation = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (lead == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xf4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  while (!name.empty()) {
    const unsigned char c = static_cast<unsigned char>(name.front());
    const std::size_t n = utf8_sequence(name);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (n == 0 || c < 0x20 || c == 0x7f) {
      append_escaped(out, c);  // a control byte, or a byte of no UTF-8 character
    } else {
      out += name.substr(0, n);
      name.remove_prefix(n);
      continue;
    }
    name.remove_prefix(1);
  }
  out += '"';
  return out;
}

}  // namespace brindle::cli
