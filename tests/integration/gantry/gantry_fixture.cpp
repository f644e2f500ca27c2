#include "gantry_fixture.hpp"

#include "gantry/passwords.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace brindle::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string hashed(std::string_view secret) {
  if (!gantry::init_crypto()) throw std::runtime_error("libsodium cannot start");
  auto h = gantry::hash_password(secret);
  if (!h) throw std::runtime_error("cannot hash");
  return *h;
}

}  // namespace

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

Answer http_request(int port, std::string_view method, std::string_view target, std::string body,
                    const Headers& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  if (!body.empty() || req.method() == http::verb::post) {
    if (req.find(http::field::content_type) == req.end())
      req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  req.keep_alive(false);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  Answer a;
  a.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = std::string(field.value());
  }
  a.body = std::move(res.body());
  return a;
}

const std::string& operator_password_hash() {
  static const std::string h = hashed(operator_password);
  return h;
}

const std::string& api_token_hash() {
  static const std::string h = hashed(api_token);
  return h;
}

Gantry::Gantry(const std::string& config) {
  char folder[] = "/tmp/brindle-gantry-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = folder;
  const std::string path = dir_ + "/gantry.toml";
  std::ofstream(path) << config;
  child_ = std::make_unique<Child>(std::vector<std::string>{GANTRY_PATH, "serve", "--config", path},
                                   ProcessOptions{.limit = std::chrono::minutes(5)});
  constexpr std::string_view line = "listening on http://127.0.0.1:";
  if (!child_->wait_for_output("\n", std::chrono::seconds(30)) ||
      child_->out().find(line) == std::string::npos)
    throw std::runtime_error("gantry did not start:\n" + child_->out() + child_->err());
  port_ = std::stoi(child_->out().substr(child_->out().find(line) + line.size()));
}

Gantry::~Gantry() {
  if (child_ && !child_->finished()) {
    try {
      stop();
    } catch (...) {
      // The child is killed by its destructor.
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

ProcessResult Gantry::stop() {
  child_->signal(SIGTERM);
  return child_->wait();
}

Answer Gantry::get(std::string_view target, const Headers& headers) const {
  return http_request(port_, "GET", target, "", headers);
}

Answer Gantry::get_with_token(std::string_view target) const {
  return get(target, {{"Authorization", "Bearer " + std::string(api_token)}});
}

Answer Gantry::post(std::string_view target, std::string body, const Headers& headers) const {
  return http_request(port_, "POST", target, std::move(body), headers);
}

nlohmann::json Gantry::wait_for_first_checks() const {
  return wait_for_bouncers([](const nlohmann::json& doc) {
    if (!doc.contains("bouncers")) return false;
    for (const auto& b : doc["bouncers"])
      if (b["database"]["checked_at"].is_null() || (!b["irc"].is_null() && b["irc"]["checked_at"].is_null()))
        return false;
    return true;
  });
}

std::string GantryTest::config(std::string_view extra, std::string_view irc1,
                               std::string db1_conninfo) const {
  std::string text = "listen = \"127.0.0.1:0\"\n" + std::string(extra) + "\n";
  text += "[watcher]\ninterval = \"200ms\"\ntimeout = \"2s\"\n";
  text += "[[operators]]\nname = \"" + std::string(operator_name) + "\"\npassword_hash = \"" +
          operator_password_hash() + "\"\n";
  text += "[[api_tokens]]\nname = \"tests\"\ntoken_hash = \"" + api_token_hash() + "\"\n";
  auto bouncer = [&](std::string_view name, const std::string& conninfo, std::string_view irc) {
    text += "[[bouncers]]\nname = \"" + std::string(name) + "\"\ndatabase = " + toml_string(conninfo) + "\n";
    if (!irc.empty()) text += "irc = \"" + std::string(irc) + "\"\n";
  };
  bouncer("eu1", db1_conninfo.empty() ? c.conninfo(db1) : db1_conninfo, irc1);
  bouncer("eu2", c.conninfo(db2), "");
  return text;
}

void GantryTest::add_user(const std::string& db, const std::string& username, int networks, bool enabled) {
  c.exec(db, R"(INSERT INTO "User" (username, password, enabled) VALUES ($1, 'pw-SECRET-user', $2::boolean))",
         {username, enabled ? "true" : "false"});
  for (int n = 0; n < networks; ++n) {
    const std::string name = "net" + std::to_string(n);
    c.exec(
        db,
        R"(INSERT INTO "Network" ("user", name, addr, pass, sasl_mechanism, sasl_plain_password, connect_commands)
              SELECT id, $2, 'ircs://SECRET-userinfo:SECRET-pass@irc.example.org:6697', 'pw-SECRET-network', 'PLAIN',
                     'sasl-SECRET-pw', 'PRIVMSG NickServ :IDENTIFY SECRET' FROM "User" WHERE username = $1)",
        {username, name});
    c.exec(db, R"(INSERT INTO "Channel" (network, name, key)
                  SELECT n.id, ch, 'key-SECRET' FROM "Network" n JOIN "User" u ON u.id = n."user",
                         unnest(ARRAY['#a', '#b']) AS ch WHERE u.username = $1 AND n.name = $2)",
           {username, name});
  }
}

}  // namespace brindle::test
