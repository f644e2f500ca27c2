// gantry's dashboard in Debian's chromium, against a real gantry on two
// seeded bouncer databases and an ngircd (tests/browser/fixture.cpp): every
// page as an operator uses it, with a screenshot of each at 1280 and 390 px
// under GANTRY_TEST_OUT/screenshots.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { chromiumPath, paths, playwright, startFixture, until } from "./harness.mjs";

const where = paths();
const { chromium } = await playwright();
const shots = `${where.out}/screenshots`;
mkdirSync(shots, { recursive: true });

let fx, browser, page;
const problems = [];  // script errors and Content-Security-Policy violations

before(async () => {
  fx = await startFixture(where);
  browser = await chromium.launch({ executablePath: chromiumPath() });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.setDefaultTimeout(20_000);
  page.on("pageerror", (e) => problems.push(`script error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
});

after(async () => {
  if (browser) await browser.close();
  if (fx) await fx.stop();
});

const url = (path) => fx.url.replace(/\/$/, "") + path;
const text = async (selector) => ((await page.locator(selector).first().textContent()) || "").trim();
const number = (s) => Number(String(s).replaceAll(",", ""));

// Both widths; the narrow one also checks that nothing runs off the side.
async function shoot(name) {
  await page.screenshot({ path: `${shots}/${name}-1280.png`, fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    await page.screenshot({ path: `${shots}/${name}-390.png`, fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 1, `${name} is ${overflow} px wider than a 390 px screen`);
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
}

async function signIn(password) {
  await page.fill("#name", fx.operator);
  await page.fill("#password", password);
  await page.click("#login-form button[type=submit]");
}

test("the sign-in page refuses a wrong password and says so", async () => {
  await page.goto(url("/"));
  await page.waitForURL(/\/login\?next=/);
  await shoot("sign-in");
  await signIn("not the password");
  const alert = page.locator("#login-form [role=alert]");
  await alert.waitFor();
  assert.match(await alert.textContent(), /Wrong name or password/);
  assert.match(page.url(), /\/login/);
});

test("signed in, the overview shows both bouncers with their databases' counts", async () => {
  await signIn(fx.password);
  await page.waitForURL(url("/"));
  for (const name of fx.bouncers) {
    const want = await fx.ask(`counts ${name}`);
    const card = `[data-bouncer="${name}"].card`;
    await until(`${name}'s card shows its counts`, async () => {
      const users = await page.locator(`${card} [data-count=users] dd`).textContent({ timeout: 1000 });
      return number(users) === want.users;
    }, 15_000);
    for (const [key, value] of Object.entries(want))
      assert.equal(number(await text(`${card} [data-count=${key}] dd`)), value, `${name}: ${key}`);
    assert.equal(await page.locator(`${card} [data-check=database]`).getAttribute("data-up"), "true");
    assert.equal(number(await page.locator(`#chart-users rect[data-bouncer="${name}"]`).getAttribute("data-value")), want.users);
    assert.equal(number(await page.locator(`#chart-messages rect[data-bouncer="${name}"]`).getAttribute("data-value")), want.messages);
  }
  // eu1 has an IRC listener to watch; us1 has none configured.
  await until("eu1's IRC listener shows up", async () => (await page.locator('[data-bouncer="eu1"].card [data-check=IRC]').getAttribute("data-up", { timeout: 1000 })) === "true", 15_000);
  assert.match(await text('[data-bouncer="us1"].card [data-check=IRC]'), /not watched/);
  await shoot("overview");
});

test("stopping the IRC server turns its card down within two intervals, and back up", async () => {
  const irc = '[data-bouncer="eu1"].card [data-check=IRC]';
  await fx.ask("stop-irc");
  const stopped = Date.now();
  await until("eu1's IRC check shows down", async () => (await page.locator(irc).getAttribute("data-up", { timeout: 500 })) === "false", 2 * fx.interval_ms + 1000, 50);
  console.log(`IRC down shown ${Date.now() - stopped} ms after the server stopped (interval ${fx.interval_ms} ms)`);
  assert.ok((await text(`${irc} .err`)).length > 0, "the card gives the error");
  assert.ok(await page.locator('[data-bouncer="eu1"].card.down').count(), "the card is marked down");
  await shoot("overview-irc-down");
  await fx.ask("start-irc");
  await until("eu1's IRC check shows up again", async () => (await page.locator(irc).getAttribute("data-up", { timeout: 500 })) === "true", 60_000);
});

test("the bouncer page lists users in pages and finds them by the start of their name", async () => {
  await page.click('[data-bouncer="eu1"].card h2 a');
  await page.waitForURL(url("/bouncers/eu1"));
  await page.locator("#users tbody tr").first().waitFor();
  const first = await page.locator("#users tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.user));
  assert.equal(first.length, 50);
  assert.deepEqual(first.slice(0, 6), ["alfred", "alice", "bob", "carol", "dave", "erin"]);
  await shoot("bouncer");
  await page.click("#next");
  await page.waitForURL(/after=/);
  await until("the second page", async () => (await page.locator("#users tbody tr").count()) === 16, 10_000);
  assert.equal(await page.locator("#users tbody tr").last().getAttribute("data-user"), "user060");
  await page.click("#previous");
  await until("the first page again", async () => (await page.locator("#users tbody tr").first().getAttribute("data-user")) === "alfred", 10_000);

  const cases = [
    ["alf", ["alfred"]],
    ["al", ["alfred", "alice"]],
    ["user05", Array.from({ length: 10 }, (_, i) => `user05${i}`)],
    ["user060", ["user060"]],
    ["nobody", []],
  ];
  for (const [prefix, want] of cases) {
    await page.fill("#prefix", prefix);
    await page.click("#search button[type=submit]");
    await page.waitForURL(new RegExp(`prefix=${prefix}$`));
    await page.locator("#users, [data-state=empty]").first().waitFor();
    const got = await page.locator("#users tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.user));
    assert.deepEqual(got, want, `prefix ${prefix}`);
    if (want.length === 0) assert.match(await text("[data-state=empty]"), /No user's name starts with/);
  }
});

test("a page for what does not exist shows the server's answer", async () => {
  const cases = [
    ["/bouncers/nowhere", /Not Found: no bouncer is named "nowhere"/],
    ["/bouncers/eu1/users/nobody", /Not Found: bouncer eu1 has no user "nobody"/],
    ["/bouncers/eu1/users/a%2Fb%22%3Cc%3E", /no user "a\/b"<c>"/],
  ];
  for (const [path, said] of cases) {
    await page.goto(url(path));
    const box = page.locator("[data-state=error]");
    await box.waitFor();
    assert.match(await box.textContent(), said, path);
  }
  assert.equal(await page.locator("main c").count(), 0, "server text is shown as text, never as markup");
});

test("the user page shows the networks and never a secret", async () => {
  await page.goto(url("/bouncers/eu1/users/alice"));
  await page.locator("#networks").waitFor();
  const names = await page.locator("#networks tbody tr td:first-child").allTextContents();
  assert.deepEqual(names.map((s) => s.trim()), ["oftc", "libera", "(no name)"]);
  const body = await page.locator("body").innerText();
  assert.doesNotMatch(body, /SECRET/);
  assert.deepEqual(await page.locator("#target option").allTextContents(), ["us1"]);
});

test("Check on a user with rows no move carries says it would be refused and names them, and would succeed once allowed", async () => {
  await page.goto(url("/bouncers/eu1/users/carol"));
  await page.click("#check");
  await page.locator("#plan").waitFor();
  assert.match(await text("#plan-verdict"), /would be refused/);
  assert.match(await text("#plan-left-behind"), /Note \(1 row\)/);
  await shoot("user-check");
  // Allowed, the server's plan says the move would go ahead without them.
  await page.check("#allow-left-behind");
  await page.click("#check");
  await page.locator("#plan-verdict", { hasText: "would succeed" }).waitFor();
  assert.match(await text("#plan-left-behind"), /You allowed this/);
});

test("Move runs to moved and verified with its progress bar moving; the target alone then holds the user", async () => {
  const before = await fx.ask("user eu1 dave");
  assert.ok(before.exists && before.messages >= 300_000);
  await page.goto(url("/bouncers/eu1/users/dave"));
  await page.selectOption("#target", "us1");
  await page.click("#move");
  await page.locator("#confirm[open]").waitFor();
  assert.match(await text("#confirm-text"), /Move dave from eu1 to us1\?/);
  await page.click("#confirm-ok");
  const moveStarted = Date.now();
  await page.locator("#migration").waitFor();

  // Sample the bar until the outcome shows: it must be seen part-way, at
  // more than one value.
  const seen = new Set();
  let shot = false;
  await until("the move's outcome", async () => {
    const [value, max] = await page.locator("#move-progress").evaluate((p) => [p.value, p.max]);
    if (value > 0 && value < max) {
      seen.add(value);
      if (!shot && value >= max / 4) {
        shot = true;
        await shoot("user-moving");
        assert.match(await text("#move-figures"), /rows/);
      }
    }
    return (await page.locator("#outcome-text").count()) > 0;
  }, 240_000, 50);
  assert.equal(await text("#outcome-text"), "Moved and verified.");
  console.log(`the move of ${before.messages} messages took ${Date.now() - moveStarted} ms; the bar was seen part-way at ${seen.size} values`);
  assert.ok(seen.size >= 2, `the bar was seen part-way at ${seen.size} values`);
  await shoot("user-moved");

  const source = await fx.ask("user eu1 dave");
  const target = await fx.ask("user us1 dave");
  assert.equal(source.exists, false);
  assert.equal(target.exists, true);
  assert.equal(target.snapshot, before.snapshot);
  assert.equal(target.messages, before.messages);
});

test("a cancelled move says both databases rolled back, and nothing changed", async () => {
  await fx.ask("mark before-cancel");
  await page.goto(url("/bouncers/eu1/users/erin"));
  await page.selectOption("#target", "us1");
  await page.click("#move");
  await page.click("#confirm-ok");
  await until("the move under way", async () => (await page.locator("#move-progress").evaluate((p) => p.value)) > 0, 60_000, 20);
  await page.click("#cancel");
  await page.locator("#outcome-text").waitFor({ timeout: 60_000 });
  const said = await text("#outcome-text");
  assert.match(said, /both databases rolled back/i);
  assert.match(said, /nothing changed/i);
  const check = await fx.ask("unchanged before-cancel");
  assert.deepEqual(check.changed, []);
});

test("the migrations page lists the moves with their operator and outcome", async () => {
  await page.click("nav a[href='/migrations']");
  await page.locator("#migrations").waitFor();
  const rows = await page.locator("#migrations tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
  const dave = rows.find((r) => r[1] === "dave");
  const erin = rows.find((r) => r[1] === "erin");
  assert.ok(dave && erin, JSON.stringify(rows));
  assert.equal(dave[2], "eu1 → us1");
  assert.equal(dave[3], fx.operator);
  assert.equal(dave[5], "Moved and verified.");
  assert.match(erin[5], /rolled back/i);
  await shoot("migrations");
});

test("signing out ends the session", async () => {
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === "gantry_session");
  assert.ok(session, "a session cookie");
  await page.click("#sign-out");
  await page.waitForURL(/\/login\?signed_out=1/);
  assert.match(await text("[role=status]"), /Signed out/);
  // The old cookie no longer opens anything.
  const r = await fetch(url("/api/bouncers"), { headers: { Cookie: `gantry_session=${session.value}` } });
  assert.equal(r.status, 401);
  await page.goto(url("/bouncers/eu1"));
  await page.waitForURL(/\/login\?next=%2Fbouncers%2Feu1$/);
});

test("no page broke a script or the Content-Security-Policy", () => {
  assert.deepEqual(problems, []);
});
