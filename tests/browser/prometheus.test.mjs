// Debian's Prometheus scraping a real gantry (tests/browser/fixture.cpp)
// with the scrape configuration and alerting rules docs/GANTRY.md gives: the
// target comes up, the bouncer gauges match the databases, the rules load
// (and pass `promtool check rules`), and a migration shows in
// gantry_migrations_total with its outcome.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { paths, skip, startFixture, until } from "./harness.mjs";

const where = paths();
for (const p of ["/usr/bin/prometheus", "/usr/bin/promtool"]) if (!existsSync(p)) skip(`${p} is not installed (scripts/setup installs prometheus)`);

const docs = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../docs/GANTRY.md"), "utf8");

// A YAML block of docs/GANTRY.md, found by the comment naming it.
function docBlock(name) {
  const m = docs.match(new RegExp(`<!-- ${name} -->\\s*\`\`\`yaml\\n([\\s\\S]*?)\`\`\``));
  assert.ok(m, `docs/GANTRY.md has no yaml block marked <!-- ${name} -->`);
  return m[1];
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

let fx, prometheus, api;
const dir = join(where.out, "prometheus");

before(async () => {
  fx = await startFixture(where);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const gantry = new URL(fx.url);
  writeFileSync(join(dir, "gantry.token"), `${fx.metrics_token}\n`, { mode: 0o600 });
  writeFileSync(join(dir, "gantry-alerts.yml"), docBlock("gantry-alerts.yml"));
  // The documented scrape job, pointed at this gantry and this token file,
  // scraped every second instead of every 15.
  const job = docBlock("prometheus.yml")
    .replace("gantry.example.org:8080", gantry.host)
    .replace("/etc/prometheus/gantry.token", join(dir, "gantry.token"))
    .replace("/etc/prometheus/rules/gantry-alerts.yml", join(dir, "gantry-alerts.yml"))
    .replace(/scrape_interval: \S+/, "scrape_interval: 1s")
    .replace(/evaluation_interval: \S+/, "evaluation_interval: 1s");
  writeFileSync(join(dir, "prometheus.yml"), job);
  execFileSync("/usr/bin/promtool", ["check", "config", join(dir, "prometheus.yml")], { stdio: "pipe" });

  const port = await freePort();
  api = `http://127.0.0.1:${port}`;
  prometheus = spawn("/usr/bin/prometheus", [
    `--config.file=${join(dir, "prometheus.yml")}`,
    `--storage.tsdb.path=${join(dir, "data")}`,
    `--web.listen-address=127.0.0.1:${port}`,
    "--log.level=warn",
  ], { stdio: ["ignore", "inherit", "inherit"] });
  await until("Prometheus is ready", async () => (await fetch(`${api}/-/ready`)).ok, 60_000, 200);
});

after(async () => {
  if (prometheus && prometheus.exitCode === null) {
    const ended = new Promise((resolve) => prometheus.once("exit", resolve));
    prometheus.kill("SIGTERM");
    await ended;
  }
  if (fx) await fx.stop();
});

async function query(expr) {
  const r = await fetch(`${api}/api/v1/query?${new URLSearchParams({ query: expr })}`);
  const body = await r.json();
  assert.equal(body.status, "success", JSON.stringify(body));
  return body.data.result;
}

// The series of `expr` by the value of `label`.
async function byLabel(expr, label) {
  return Object.fromEntries((await query(expr)).map((s) => [s.metric[label], Number(s.value[1])]));
}

async function usersMatchTheDatabases() {
  const want = {};
  for (const b of fx.bouncers) want[b] = (await fx.ask(`counts ${b}`)).users;
  await until("gantry_bouncer_users as in the databases", async () => {
    const got = await byLabel("gantry_bouncer_users", "bouncer");
    return JSON.stringify(got, Object.keys(want).sort()) === JSON.stringify(want, Object.keys(want).sort()) ? got : false;
  }, 30_000, 250);
}

test("the documented alerting rules pass promtool check rules", () => {
  const out = execFileSync("/usr/bin/promtool", ["check", "rules", join(dir, "gantry-alerts.yml")], { encoding: "utf8" });
  assert.match(out, /SUCCESS: \d+ rules found/);
});

test("Prometheus scrapes gantry with the documented job and its bearer token", async () => {
  const target = await until("the gantry target is up", async () => {
    const r = await (await fetch(`${api}/api/v1/targets`)).json();
    const t = r.data.activeTargets.find((x) => x.labels.job === "gantry");
    return t && t.health === "up" ? t : false;
  }, 60_000, 250);
  assert.equal(target.lastError, "");
});

test("gantry_bouncer_users and the database checks match the databases", async () => {
  await usersMatchTheDatabases();
  const up = await byLabel('gantry_bouncer_up{check="database"}', "bouncer");
  assert.deepEqual(up, Object.fromEntries(fx.bouncers.map((b) => [b, 1])));
});

test("the alerting rules load and evaluate without errors", async () => {
  await until("every rule evaluated", async () => {
    const r = await (await fetch(`${api}/api/v1/rules`)).json();
    const rules = r.data.groups.flatMap((g) => g.rules);
    if (rules.length === 0 || rules.some((x) => x.health === "unknown")) return false;
    for (const x of rules) assert.equal(x.health, "ok", `${x.name}: ${x.lastError}`);
    return true;
  }, 30_000, 250);
});

test("a migration shows in gantry_migrations_total with its outcome", async () => {
  const login = await fetch(`${fx.url}/api/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ name: fx.operator, password: fx.password }),
  });
  assert.equal(login.status, 200);
  const { csrf_token } = await login.json();
  const cookie = login.headers.get("set-cookie").split(";")[0];
  const headers = { Cookie: cookie, "X-CSRF-Token": csrf_token, "Content-Type": "application/json" };
  const started = await fetch(`${fx.url}/api/migrations`, {
    method: "POST",
    headers,
    body: JSON.stringify({ user: "alice", from: "eu1", to: "us1" }),
  });
  assert.equal(started.status, 202, await started.clone().text());
  const { id } = await started.json();
  const done = await until("the migration ends", async () => {
    const m = await (await fetch(`${fx.url}/api/migrations/${id}`, { headers })).json();
    return m.state !== "running" ? m : false;
  }, 120_000, 200);
  assert.equal(done.state, "moved", JSON.stringify(done));

  await until('gantry_migrations_total{outcome="moved"} is 1', async () => {
    const byOutcome = await byLabel("gantry_migrations_total", "outcome");
    const total = Object.values(byOutcome).reduce((a, b) => a + b, 0);
    return byOutcome.moved === 1 && total === 1;
  }, 30_000, 250);
  await usersMatchTheDatabases();
});
