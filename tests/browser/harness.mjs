// What the browser and Prometheus tests share: their prerequisites (a test
// that lacks one exits 77, which ctest reports as skipped), the fixture
// process (gantry on two seeded bouncer databases and an ngircd), Debian's
// chromium, and waiting for a condition within a limit.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

export const SKIP = 77;

export function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

// The paths ctest passes: GANTRY (empty when gantry is not built),
// GANTRY_FIXTURE and GANTRY_TEST_OUT (where logs and screenshots go).
export function paths() {
  const gantry = process.env.GANTRY || "";
  if (!gantry) skip("gantry is not built in this build folder");
  if (!existsSync(gantry)) skip(`gantry is not built yet (${gantry})`);
  const fixture = process.env.GANTRY_FIXTURE;
  const out = process.env.GANTRY_TEST_OUT;
  if (!fixture || !out) throw new Error("GANTRY_FIXTURE and GANTRY_TEST_OUT must be set (ctest sets them)");
  mkdirSync(out, { recursive: true });
  return { gantry, fixture, out };
}

export async function playwright() {
  try {
    return await import("playwright-core");
  } catch {
    skip("playwright-core is not installed: scripts/setup runs `npm ci` in tests/browser (it needs the npm registry once)");
  }
}

export function chromiumPath() {
  // The binary itself: Debian's /usr/bin/chromium is a wrapper script.
  for (const p of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) if (existsSync(p)) return p;
  skip("chromium is not installed (scripts/setup installs it)");
}

async function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// Starts the fixture and waits for gantry to listen; `ask` sends it one
// command and resolves to its answer (see tests/browser/fixture.cpp).
export async function startFixture({ gantry, fixture, out }) {
  const child = spawn(fixture, [gantry, out], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async (what) => {
    const r = await within(Promise.race([lines.next(), exited.then((e) => ({ done: true, exit: e }))]), 300_000, what);
    if (r.done) throw new Error(`the fixture ended (${JSON.stringify(r.exit)}) before ${what}`);
    return JSON.parse(r.value);
  };
  const ready = await next("gantry listened");
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(async () => {
      child.stdin.write(`${command}\n`);
      const a = await next(`an answer to "${command}"`);
      if (a.error) throw new Error(`fixture: ${command}: ${a.error}`);
      return a;
    });
    queue = answer.catch(() => {});
    return answer;
  };
  const stop = async () => {
    child.stdin.end();
    const e = await within(exited, 60_000, "the fixture's end");
    if (e.code !== 0) throw new Error(`the fixture ended with ${JSON.stringify(e)}`);
  };
  return { ...ready, ask, stop };
}

// Resolves once `check` returns something truthy; throws with the last
// value seen (or error) when `ms` passes.
export async function until(what, check, ms, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms / 1000} s (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(every);
  }
}
