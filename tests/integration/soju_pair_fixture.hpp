// Two databases of soju's full schema, a source and a target, and the
// `brindle` program run between them through BRINDLE_SOURCE/BRINDLE_TARGET.
#pragma once

#include "cli_fixture.hpp"

#include "support/soju_full_schema.hpp"

#include <string>
#include <vector>

namespace brindle::test {

class SojuPairTest : public ProgramTest {
 protected:
  Cluster& c = cluster();
  std::string src = create_full_soju_database(c);
  std::string dst = create_full_soju_database(c);

  // carol with one network, "libera", and `channels`.
  static SeedUser carol(std::vector<SeedChannel> channels = {}) {
    SeedUser u;
    u.username = "carol";
    SeedNetwork n;
    n.name = "libera";
    n.addr = "ircs://irc.libera.chat:6697";
    n.channels = std::move(channels);
    u.networks = {n};
    return u;
  }

  ProcessResult brindle(std::vector<std::string> args) const {
    ProcessOptions options;
    options.env = {{"BRINDLE_SOURCE", c.conninfo(src)}, {"BRINDLE_TARGET", c.conninfo(dst)}};
    return run_process(command(std::move(args)), options);
  }
  std::string both() { return snapshot_database(c, src) + "----\n" + snapshot_database(c, dst); }
};

}  // namespace brindle::test
