// gantry's dashboard: pages drawn from gantry's JSON interface, nothing else.
// Plain JavaScript, no framework; server text only ever goes in as text.
"use strict";

const CSRF_KEY = "gantry.csrf";
const PAGE_SIZE = 50;

// --- elements -------------------------------------------------------------

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k === "class") node.className = v;
    else node.setAttribute(k, v === true ? "" : String(v));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

const SVG_NS = "http://www.w3.org/2000/svg";
function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  append(node, children);
  return node;
}

const main = () => document.getElementById("main");

function show(...children) {
  const m = main();
  m.replaceChildren();
  append(m, children);
}

function stateBox(kind, text) {
  return el("p", { class: `state ${kind}`, "data-state": kind }, text);
}

function notice(kind, ...children) {
  return el("div", { class: `notice ${kind}`, role: kind === "error" ? "alert" : "status" }, ...children);
}

const fmtInt = (n) => (typeof n === "number" ? n.toLocaleString("en-US") : n == null ? "–" : String(n));

function fmtTime(iso) {
  if (!iso) return "never";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return d.toISOString().replace("T", " ").replace(/\.\d+Z$/, "Z").replace("Z", " UTC");
}

function fmtDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "–";
  if (seconds < 1) return `${Math.round(seconds * 1000)} ms`;
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  const m = Math.floor(seconds / 60);
  const s = Math.round(seconds % 60);
  return m < 60 ? `${m} min ${s} s` : `${Math.floor(m / 60)} h ${m % 60} min`;
}

// --- the JSON interface ---------------------------------------------------

class ApiError extends Error {
  constructor(status, title, detail) {
    super(detail ? `${title}: ${detail}` : title);
    this.status = status;
    this.title = title;
    this.detail = detail;
  }
}

// The session's CSRF token: kept per browser so other tabs of the session can change things too.
const csrf = {
  get: () => localStorage.getItem(CSRF_KEY) || "",
  set: (t) => localStorage.setItem(CSRF_KEY, t),
  clear: () => localStorage.removeItem(CSRF_KEY),
};

async function api(method, path, body) {
  const headers = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET") headers["X-CSRF-Token"] = csrf.get();
  let res;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch (e) {
    throw new ApiError(0, "gantry cannot be reached", e.message);
  }
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const title = (data && data.title) || `${res.status} ${res.statusText}`.trim();
    const detail = data && data.detail ? data.detail : data ? "" : text.trim().slice(0, 300);
    const err = new ApiError(res.status, title, detail);
    if (res.status === 401 && path !== "/api/login") signInAgain();
    throw err;
  }
  return data;
}

function signInAgain() {
  const here = location.pathname + location.search;
  if (location.pathname !== "/login") go(`/login?next=${encodeURIComponent(here)}`, true);
}

const enc = encodeURIComponent;
const bouncerPath = (b) => `/bouncers/${enc(b)}`;
const userPath = (b, u) => `/bouncers/${enc(b)}/users/${enc(u)}`;

// --- routing --------------------------------------------------------------

let leaving = [];  // what the current page stops when another one is drawn
function onLeave(f) {
  leaving.push(f);
}

function go(path, replace) {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  route();
}

function route() {
  for (const f of leaving.splice(0)) f();
  const parts = location.pathname.split("/").filter(Boolean).map(decodeURIComponent);
  const params = new URLSearchParams(location.search);
  document.getElementById("nav").hidden = parts[0] === "login";
  show(stateBox("loading", "Loading…"));
  let page;
  if (parts.length === 0) page = overviewPage();
  else if (parts[0] === "login" && parts.length === 1) page = loginPage(params);
  else if (parts[0] === "migrations" && parts.length === 1) page = migrationsPage();
  else if (parts[0] === "migrations" && parts.length === 2) page = migrationPage(parts[1]);
  else if (parts[0] === "bouncers" && parts.length === 2) page = bouncerPage(parts[1], params);
  else if (parts[0] === "bouncers" && parts.length === 4 && parts[2] === "users") page = userPage(parts[1], parts[3]);
  else page = Promise.resolve(show(el("h1", {}, "Not found"), stateBox("empty", "No page here."), el("a", { href: "/" }, "To the bouncers")));
  page.catch((e) => show(failure(e)));
}

// A failed request as the page shows it: the server's words, whole.
function failure(e) {
  if (e instanceof ApiError && e.status === 401) return stateBox("loading", "Signed out; to the sign-in page…");
  return stateBox("error", e instanceof ApiError ? e.message : `Something went wrong: ${e}`);
}

document.addEventListener("click", (ev) => {
  const a = ev.target.closest("a");
  if (!a || a.target || ev.ctrlKey || ev.metaKey || ev.shiftKey || ev.button !== 0) return;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin || url.pathname.startsWith("/api/") || url.pathname === "/metrics") return;
  ev.preventDefault();
  go(url.pathname + url.search);
});
window.addEventListener("popstate", route);

// --- sign-in, sign-out ----------------------------------------------------

async function loginPage(params) {
  const msg = el("div", {});
  if (params.get("signed_out")) msg.append(notice("ok", "Signed out."));
  const name = el("input", { type: "text", name: "name", id: "name", autocomplete: "username", required: true });
  const password = el("input", { type: "password", name: "password", id: "password", autocomplete: "current-password", required: true });
  const submit = el("button", { type: "submit", class: "primary" }, "Sign in");
  const form = el("form", { class: "login", id: "login-form" },
    el("h1", {}, "Sign in to gantry"), msg,
    el("label", { for: "name" }, "Name", name),
    el("label", { for: "password" }, "Password", password),
    submit);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    msg.replaceChildren(stateBox("loading", "Signing in…"));
    try {
      const r = await api("POST", "/api/login", { name: name.value, password: password.value });
      csrf.set(r.csrf_token);
      const next = params.get("next");
      go(next && next.startsWith("/") && !next.startsWith("//") ? next : "/", true);
    } catch (e) {
      const text = e.status === 401 ? "Wrong name or password." : e.status === 429 ? "Too many failed sign-ins from here; wait a minute and try again." : "";
      msg.replaceChildren(notice("error", text ? `${text} ` : "", e.status === 401 || e.status === 429 ? `(${e.message})` : e.message));
      password.value = "";
      submit.disabled = false;
      password.focus();
    }
  });
  show(form);
  name.focus();
}

async function signOut() {
  try {
    await api("POST", "/api/logout");
  } catch (e) {
    if (e.status !== 401) {
      main().prepend(notice("error", `Signing out failed: ${e.message}`));
      return;
    }
  }
  csrf.clear();
  go("/login?signed_out=1", true);
}

// --- the overview ---------------------------------------------------------

function checkLine(label, check) {
  if (!check) return el("li", { "data-check": label }, el("span", { class: "badge" }, "—"), `${label}: not watched`);
  const up = check.up === true;
  const unchecked = !check.checked_at;
  const badge = unchecked ? el("span", { class: "badge" }, "…") : el("span", { class: `badge ${up ? "up" : "down"}` }, up ? "up" : "down");
  const details = [];
  if (unchecked) details.push("not checked yet");
  else details.push(`checked ${fmtTime(check.checked_at)}`);
  if (up && typeof check.latency_ms === "number") details.push(`${check.latency_ms < 10 ? check.latency_ms.toFixed(1) : Math.round(check.latency_ms)} ms`);
  if (up && check.server_version) details.push(`PostgreSQL ${check.server_version}`);
  return el("li", { "data-check": label, "data-up": unchecked ? "unknown" : String(up) },
    badge, `${label} `, el("span", { class: "muted" }, details.join(" · ")),
    !up && check.error ? el("span", { class: "err" }, check.error) : null);
}

const COUNTS = [
  ["users", "users"], ["users_enabled", "users enabled"], ["networks", "networks"],
  ["networks_enabled", "networks enabled"], ["channels", "channels"], ["messages", "messages"],
  ["web_push_subscriptions", "web push subscriptions"],
];

function countsList(counts) {
  if (!counts) return el("p", { class: "muted" }, "No counts yet: the database has not been reached.");
  return el("dl", { class: "counts" },
    COUNTS.map(([k, label]) => el("div", { "data-count": k }, el("dt", {}, label), el("dd", {}, fmtInt(counts[k])))));
}

function bouncerCard(b, link) {
  const down = (b.database && b.database.up === false) || (b.irc && b.irc.up === false);
  return el("section", { class: `card${down ? " down" : ""}`, "data-bouncer": b.name },
    el("h2", {}, link ? el("a", { href: bouncerPath(b.name) }, b.name) : b.name),
    el("ul", { class: "checks" }, checkLine("database", b.database), b.irc === undefined ? null : checkLine("IRC", b.irc)),
    countsList(b.counts));
}

// Horizontal bars, one per bouncer, scaled to the largest.
function barChart(title, id, bouncers, key) {
  const rowH = 26, labelW = 90, valueW = 70, width = 400;
  const values = bouncers.map((b) => (b.counts && typeof b.counts[key] === "number" ? b.counts[key] : 0));
  const max = Math.max(1, ...values);
  const height = Math.max(1, bouncers.length) * rowH + 8;
  const chart = svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img", "aria-label": title, id });
  bouncers.forEach((b, i) => {
    const y = 4 + i * rowH;
    const w = Math.round(((width - labelW - valueW) * values[i]) / max);
    chart.append(
      svg("text", { x: 0, y: y + 16, class: "bar-label" }, b.name.length > 12 ? `${b.name.slice(0, 11)}…` : b.name),
      svg("rect", { x: labelW, y: y + 3, width: Math.max(w, values[i] > 0 ? 2 : 0), height: rowH - 8, class: "bar-rect", "data-bouncer": b.name, "data-value": values[i] },
        svg("title", {}, `${b.name}: ${fmtInt(values[i])} ${key}`)),
      svg("text", { x: labelW + w + 6, y: y + 16, class: "bar-value" }, b.counts ? fmtInt(values[i]) : "unknown"));
  });
  return el("figure", { class: "chart" }, el("figcaption", {}, title), chart);
}

// The watcher's interval is not part of the interface, so the page learns it
// from how often a bouncer's checked_at moves, and looks twice per interval.
function intervalLearner() {
  let last = new Map();
  let interval = null;
  return {
    observe(bouncers) {
      for (const b of bouncers) {
        const t = b.database && b.database.checked_at ? Date.parse(b.database.checked_at) : NaN;
        const prev = last.get(b.name);
        if (Number.isFinite(t) && Number.isFinite(prev) && t > prev) {
          const seen = t - prev;
          interval = interval === null ? seen : Math.min(interval, seen);
        }
        last.set(b.name, t);
      }
    },
    delay: () => (interval === null ? 1000 : Math.min(30000, Math.max(500, interval / 2))),
  };
}

async function overviewPage() {
  const learner = intervalLearner();
  let timer = null;
  let stopped = false;
  onLeave(() => {
    stopped = true;
    clearTimeout(timer);
  });
  const status = el("p", { class: "refreshed muted", id: "refreshed" });
  const body = el("div", {});
  let drawn = false;
  const refresh = async () => {
    try {
      const r = await api("GET", "/api/bouncers");
      if (stopped) return;
      const bouncers = r.bouncers || [];
      learner.observe(bouncers);
      if (bouncers.length === 0) body.replaceChildren(stateBox("empty", "No bouncers are configured: add [[bouncers]] to gantry's configuration."));
      else
        body.replaceChildren(
          el("div", { class: "cards" }, bouncers.map((b) => bouncerCard(b, true))),
          el("div", { class: "charts" },
            barChart("Users per bouncer", "chart-users", bouncers, "users"),
            barChart("Messages per bouncer", "chart-messages", bouncers, "messages")));
      status.replaceChildren(`Refreshed ${fmtTime(new Date().toISOString())}; refreshes by itself.`);
      status.className = "refreshed muted";
      drawn = true;
    } catch (e) {
      if (stopped || e.status === 401) return;
      if (!drawn) body.replaceChildren(failure(e));
      status.replaceChildren(`Refreshing failed (${e.message}); ${drawn ? "showing the last answer, " : ""}trying again.`);
      status.className = "refreshed err";
    }
    if (!stopped) timer = setTimeout(refresh, learner.delay());
  };
  await refresh();
  if (!stopped) show(el("h1", {}, "Bouncers"), status, body);
}

// --- a bouncer's users ----------------------------------------------------

// The largest name sorting before every name that starts with `prefix`
// (in code point order), so `after=` it lists them first.
function beforePrefix(prefix) {
  const chars = Array.from(prefix);
  const last = chars.pop().codePointAt(0);
  if (last === 0) return chars.join("");
  return chars.join("") + String.fromCodePoint(last - 1) + "\u{10FFFF}".repeat(4);
}

async function bouncerPage(name, params) {
  const prefix = params.get("prefix") || "";
  const after = params.get("after");
  const previous = params.getAll("back");  // the cursors of the pages before this one
  const q = new URLSearchParams({ limit: String(PAGE_SIZE) });
  if (after !== null) q.set("after", after);
  else if (prefix) q.set("after", beforePrefix(prefix));
  const r = await api("GET", `/api/bouncers/${enc(name)}?${q}`);
  let users = r.users || [];
  let next = r.next || null;
  if (prefix) {
    const matching = users.filter((u) => u.username.startsWith(prefix));
    // Names sort together by prefix, so the first one without it ends the search.
    if (matching.length < users.length || (users.length > 0 && !users[users.length - 1].username.startsWith(prefix))) next = null;
    users = matching;
  }
  const search = el("input", { type: "search", name: "prefix", id: "prefix", value: prefix, placeholder: "name starts with…", "aria-label": "Find users by the start of their name" });
  const form = el("form", { class: "inline", id: "search" }, search, el("button", { type: "submit" }, "Find"),
    prefix ? el("a", { href: bouncerPath(name) }, "all users") : null);
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const p = search.value;
    go(p ? `${bouncerPath(name)}?${new URLSearchParams({ prefix: p })}` : bouncerPath(name));
  });
  const link = (cursor, back) => {
    const p = new URLSearchParams();
    if (prefix) p.set("prefix", prefix);
    if (cursor !== null) p.set("after", cursor);
    for (const b of back) p.append("back", b);
    const s = p.toString();
    return bouncerPath(name) + (s ? `?${s}` : "");
  };
  const pager = el("div", { class: "pager" },
    previous.length > 0 || after !== null
      ? el("a", { href: link(previous.length ? previous[previous.length - 1] || null : null, previous.slice(0, -1)), id: "previous" }, "← previous")
      : null,
    next ? el("a", { href: link(next, [...previous, after === null ? "" : after]), id: "next" }, "next →") : null);
  let table;
  if (users.length === 0)
    table = stateBox("empty", prefix ? `No user's name starts with “${prefix}”.` : after !== null ? "No more users." : "This bouncer has no users.");
  else
    table = el("div", { class: "table-wrap" }, el("table", { id: "users" },
      el("thead", {}, el("tr", {}, el("th", {}, "username"), el("th", {}, "enabled"), el("th", {}, "admin"),
        el("th", { class: "num" }, "networks"), el("th", { class: "num" }, "channels"), el("th", { class: "num" }, "messages"))),
      el("tbody", {}, users.map((u) => el("tr", { "data-user": u.username },
        el("td", {}, el("a", { href: userPath(name, u.username) }, u.username)),
        el("td", {}, u.enabled ? "yes" : "no"), el("td", {}, u.admin ? "yes" : "no"),
        el("td", { class: "num" }, fmtInt(u.networks)), el("td", { class: "num" }, fmtInt(u.channels)),
        el("td", { class: "num" }, fmtInt(u.messages)))))));
  show(el("h1", {}, `Bouncer ${name}`), bouncerCard(r, false), el("h2", {}, "Users"), form, table, pager);
}

// --- a user, and moving it ------------------------------------------------

const NETWORK_FIELDS = new Set(["name", "addr", "enabled", "id"]);

function networksTable(networks) {
  if (!networks || networks.length === 0) return stateBox("empty", "This user has no networks.");
  const countKeys = [...new Set(networks.flatMap((n) => Object.keys(n).filter((k) => !NETWORK_FIELDS.has(k) && typeof n[k] === "number")))];
  return el("div", { class: "table-wrap" }, el("table", { id: "networks" },
    el("thead", {}, el("tr", {}, el("th", {}, "name"), el("th", {}, "address"), el("th", {}, "enabled"),
      countKeys.map((k) => el("th", { class: "num" }, k.replaceAll("_", " "))))),
    el("tbody", {}, networks.map((n) => el("tr", {},
      el("td", {}, n.name == null ? el("span", { class: "muted" }, "(no name)") : n.name), el("td", {}, n.addr),
      el("td", {}, n.enabled ? "yes" : "no"), countKeys.map((k) => el("td", { class: "num" }, fmtInt(n[k]))))))));
}

function rowsList(rows) {
  const entries = Object.entries(rows || {});
  if (entries.length === 0) return null;
  return el("ul", {}, entries.map(([t, n]) => el("li", {}, `${t}: ${fmtInt(n)}`)));
}

function leftBehindText(list) {
  return (list || []).filter((t) => t.rows > 0).map((t) => `${t.table.replaceAll('"', "")} (${fmtInt(t.rows)} ${t.rows === 1 ? "row" : "rows"})`);
}

// The plan in plain words.
function planView(plan, allowLeftBehind) {
  const parts = [];
  const total = Object.values(plan.moves || {}).reduce((a, b) => a + (typeof b === "number" ? b : 0), 0);
  const ok = plan.would_succeed === true || (plan.would_succeed === undefined && plan.exit_code === 0);
  const outcome = plan.outcome || {};
  const headline = ok
    ? outcome.state === "finished" ? "A move would finish an interrupted move: the target already holds an equal copy."
      : outcome.state === "already_moved" ? "Already moved: only the target holds this user; nothing to do."
        : `A move would succeed: ${fmtInt(total)} rows would move.`
    : `A move would be refused${outcome.exit_code ? ` (exit ${outcome.exit_code})` : ""}: ${outcome.reason || plan.error || "see below"}.`;
  parts.push(notice(ok ? "ok" : "error", el("strong", { id: "plan-verdict" }, headline)));
  const left = leftBehindText(plan.left_behind);
  if (left.length)
    parts.push(notice(allowLeftBehind ? "warn" : "error", el("span", { id: "plan-left-behind" },
      `Would be left behind (no move carries them): ${left.join(", ")}.`,
      allowLeftBehind ? " You allowed this: they would be lost with the source's copy." : " Tick “allow left behind” to move anyway.")));
  if (plan.left_behind_by_design) {
    const nets = (plan.left_behind_by_design.networks || []).map((n) => n.name || n.addr);
    if (nets.length) parts.push(notice("warn", `Kept on the source by design (only the kept network moves): ${nets.join(", ")}.`));
  }
  const t = plan.target;
  if (t) {
    const facts = [];
    facts.push(`PostgreSQL ${t.source_version} → ${t.target_version}`);
    facts.push(`user in source: ${t.user_in_source ? "yes" : "no"}, in target: ${t.user_in_target ? "yes" : "no"}`);
    if (t.copy && t.copy.equal === false) facts.push(`the target's copy differs in ${(t.copy.differing || []).join(", ")}`);
    for (const [k, label] of [["lacking", "the target lacks"], ["not_carried", "not carried (one database lacks it)"], ["required", "the target requires"], ["refused_values", "values the target refuses"]])
      if (Array.isArray(t[k]) && t[k].length) facts.push(`${label}: ${t[k].map((x) => (typeof x === "string" ? x : JSON.stringify(x))).join(", ")}`);
    for (const r of t.refusals || []) facts.push(`the ${r.side} would refuse: ${r.refusal}`);
    for (const c of t.collisions || []) facts.push(`${fmtInt(c.rows)} rows collide on ${c.index} (${[].concat(c.columns).join(", ")})`);
    for (const l of t.unknown_labels || []) facts.push(`the target lacks the label ${l.label} of ${l.column} (${fmtInt(l.rows)} rows)`);
    parts.push(el("ul", {}, facts.map((f) => el("li", {}, f))));
  }
  if (total > 0) parts.push(el("details", {}, el("summary", {}, "Rows that would move"), rowsList(plan.moves)));
  return el("div", { class: "plan", id: "plan" }, el("h2", {}, "Check"), parts);
}

// Whether a migration's state is not an outcome yet.
const unfinished = (state) => state === "running" || state === "queued";

// A migration's outcome in plain words, from its document.
function outcomeWords(m) {
  const r = m.result && Array.isArray(m.result.results) ? m.result.results[0] : null;
  const state = (r && r.state) || m.state;
  const error = (r && r.error) || m.error || (m.result && m.result.error) || "";
  const why = error ? `: ${error}` : "";
  const cancelled = /cancel/i.test(error) || state === "interrupted";
  if (cancelled && ["unchanged", "rolled_back", "interrupted"].includes(state))
    return { ok: false, text: `Cancelled: both databases rolled back, nothing changed${why}.` };
  switch (state) {
    case "running": return { ok: null, text: "Running…" };
    case "queued": return { ok: null, text: "Queued: it starts when one of the running migrations ends." };
    case "moved": return { ok: true, text: r && r.verified === false ? "Moved (not verified)." : "Moved and verified." };
    case "finished": return { ok: true, text: "Finished an interrupted move: the target held an equal copy; the source's was removed." };
    case "already_moved": return { ok: true, text: "Already moved: only the target holds this user; nothing to do." };
    case "rolled_back": return { ok: false, text: `Rolled back: both databases rolled back, nothing changed${why}.` };
    case "unchanged": return { ok: false, text: `Refused: nothing changed${why}.` };
    default: return { ok: false, text: `${(r && r.state_text) || state || "failed"}${why && !(r && r.state_text) ? why : ""}${r && r.state_text && error ? ` (${error})` : ""}.` };
  }
}

// One migration, live: progress from the event stream, then its outcome.
function migrationView(id, initial) {
  const bar = el("progress", { id: "move-progress", max: 1, value: 0 });
  const figures = el("div", { class: "figures", id: "move-figures" }, "Starting…");
  const outcome = el("div", { class: "outcome", id: "move-outcome" });
  const cancel = el("button", { type: "button", class: "danger", id: "cancel" }, "Cancel");
  const title = el("h2", {}, "Move");
  const view = el("div", { class: "migration", id: "migration", "data-id": id }, title,
    el("div", { class: "progress" }, bar, figures), el("div", { class: "actions" }, cancel), outcome);
  let samples = [];
  let source = null;
  let done = false;

  const describe = (m) => {
    title.replaceChildren(`Move of ${m.user} from ${m.from} to ${m.to}`, m.keep_network ? ` keeping ${m.keep_network}` : "");
  };
  const progress = (p) => {
    if (!p) return;
    const rows = Number(p.rows) || 0;
    const total = Number(p.total) || 0;
    const now = performance.now();
    samples.push([now, rows]);
    samples = samples.filter(([t]) => now - t < 5000);
    const [t0, r0] = samples[0];
    const rate = now > t0 ? ((rows - r0) * 1000) / (now - t0) : 0;
    if (total > 0) {
      bar.max = total;
      bar.value = Math.min(rows, total);
    }
    const left = rate > 0 && total > rows ? `, about ${fmtDuration((total - rows) / rate)} left` : "";
    if (p.state === "queued") {
      figures.replaceChildren("Queued: it starts when one of the running migrations ends.");
      return;
    }
    figures.replaceChildren(`${fmtInt(rows)} of ${total > 0 ? fmtInt(total) : "?"} rows${rate > 0 ? `, ${fmtInt(Math.round(rate))} rows/s` : ""}${p.committing ? ", committing (it can no longer be cancelled)" : left}`);
    if (p.committing) cancel.disabled = true;
    view.dataset.rows = String(rows);
  };
  const finish = (m) => {
    if (done) return;
    done = true;
    if (source) source.close();
    cancel.hidden = true;
    describe(m);
    const o = outcomeWords(m);
    const p = m.progress || {};
    if (o.ok && p.total) {
      bar.max = p.total;
      bar.value = p.total;
    }
    const duration = m.started_at && m.finished_at ? ` in ${fmtDuration((Date.parse(m.finished_at) - Date.parse(m.started_at)) / 1000)}` : "";
    figures.replaceChildren(p.total ? `${fmtInt(p.rows)} of ${fmtInt(p.total)} rows${duration}` : duration.trim());
    const r = m.result && Array.isArray(m.result.results) ? m.result.results[0] : null;
    outcome.replaceChildren(notice(o.ok ? "ok" : "error", el("strong", { id: "outcome-text", "data-state": m.state }, o.text)),
      r && r.rows ? el("details", {}, el("summary", {}, "Rows moved"), rowsList(r.rows)) : null);
    view.dataset.state = m.state;
  };
  const poll = async () => {
    while (!done) {
      try {
        const m = await api("GET", `/api/migrations/${enc(id)}`);
        describe(m);
        if (!unfinished(m.state)) return finish(m);
        progress(m.progress && { ...m.progress, state: m.state });
      } catch (e) {
        if (e.status === 401) return;
        outcome.replaceChildren(notice("error", `Following the move failed: ${e.message}; trying again.`));
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  };
  const follow = () => {
    source = new EventSource(`/api/migrations/${enc(id)}/events`);
    const parse = (ev) => {
      try {
        return JSON.parse(ev.data);
      } catch {
        return null;
      }
    };
    source.addEventListener("progress", (ev) => {
      const d = parse(ev);
      if (d) progress(d.progress || d);
    });
    source.addEventListener("done", (ev) => {
      const d = parse(ev);
      if (d) finish(d);
      else poll();
    });
    source.onerror = () => {
      // The stream ended or broke before `done`: ask for the document instead.
      if (done) return;
      source.close();
      poll();
    };
  };
  cancel.addEventListener("click", async () => {
    cancel.disabled = true;
    try {
      await api("DELETE", `/api/migrations/${enc(id)}`);
      figures.append(" — cancelling…");
    } catch (e) {
      outcome.replaceChildren(notice("error", `Cancelling failed: ${e.message}`));
      cancel.disabled = false;
    }
  });
  onLeave(() => {
    done = true;
    if (source) source.close();
  });
  if (initial) {
    describe(initial);
    if (!unfinished(initial.state)) finish(initial);
    else progress(initial.progress && { ...initial.progress, state: initial.state });
  }
  if (!done) follow();
  return view;
}

function confirmMove(text) {
  const dialog = document.getElementById("confirm");
  document.getElementById("confirm-text").textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
  });
}

async function userPage(bouncer, username) {
  const [user, all] = await Promise.all([
    api("GET", `/api/bouncers/${enc(bouncer)}/users/${enc(username)}`),
    api("GET", "/api/bouncers"),
  ]);
  const targets = (all.bouncers || []).map((b) => b.name).filter((n) => n !== bouncer);
  const facts = [];
  if (user.enabled !== undefined) facts.push(user.enabled ? "enabled" : "disabled");
  if (user.admin) facts.push("admin");
  for (const k of ["networks", "channels", "messages"]) if (typeof user[k] === "number") facts.push(`${fmtInt(user[k])} ${k}`);
  const networks = user.networks || [];

  const to = el("select", { id: "target", name: "to" }, targets.map((t) => el("option", { value: t }, t)));
  const keep = el("select", { id: "keep-network", name: "keep_network" }, el("option", { value: "" }, "— move every network —"),
    networks.filter((n) => n.name != null).map((n) => el("option", { value: n.name }, `keep only ${n.name} (reverse migration)`)));
  const skip = el("input", { type: "checkbox", id: "skip-history", name: "skip_history" });
  const allow = el("input", { type: "checkbox", id: "allow-left-behind", name: "allow_left_behind" });
  const check = el("button", { type: "button", id: "check" }, "Check");
  const move = el("button", { type: "submit", class: "primary", id: "move" }, "Move");
  const result = el("div", { id: "move-result" });
  const form = el("form", { class: "move", id: "move-form" },
    el("h2", {}, "Move to another bouncer"),
    el("label", { class: "field", for: "target" }, "Target bouncer ", to),
    el("label", { class: "field", for: "keep-network" }, "Network ", keep),
    el("div", { class: "options" },
      el("label", {}, skip, " skip history (the messages stay behind)"),
      el("label", {}, allow, " allow left behind")),
    el("div", { class: "actions" }, check, move));
  if (targets.length === 0) {
    to.disabled = check.disabled = move.disabled = true;
    form.append(stateBox("empty", "No other bouncer is configured to move this user to."));
  }
  const choice = () => ({ to: to.value, keep_network: keep.value || null, skip_history: skip.checked, allow_left_behind: allow.checked });
  const busy = (b) => {
    check.disabled = move.disabled = b || targets.length === 0;
  };
  check.addEventListener("click", async () => {
    const c = choice();
    const q = new URLSearchParams({ to: c.to });
    if (c.keep_network) q.set("keep_network", c.keep_network);
    if (c.skip_history) q.set("skip_history", "true");
    if (c.allow_left_behind) q.set("allow_left_behind", "true");
    busy(true);
    result.replaceChildren(stateBox("loading", `Checking the move to ${c.to}…`));
    try {
      const plan = await api("GET", `/api/bouncers/${enc(bouncer)}/users/${enc(username)}/plan?${q}`);
      result.replaceChildren(planView(plan, c.allow_left_behind));
    } catch (e) {
      result.replaceChildren(notice("error", `Checking failed: ${e.message}`));
    }
    busy(false);
  });
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const c = choice();
    const what = c.keep_network ? `the network ${c.keep_network} of ${username}` : username;
    const ok = await confirmMove(`Move ${what} from ${bouncer} to ${c.to}?${c.skip_history ? " Its message history stays behind." : ""}${c.allow_left_behind ? " Rows no move carries are lost." : ""}`);
    if (!ok) return;
    busy(true);
    result.replaceChildren(stateBox("loading", "Starting the move…"));
    const body = { user: username, from: bouncer, to: c.to };
    if (c.keep_network) body.keep_network = c.keep_network;
    if (c.skip_history) body.skip_history = true;
    if (c.allow_left_behind) body.allow_left_behind = true;
    try {
      const r = await api("POST", "/api/migrations", body);
      result.replaceChildren(migrationView(r.id, { id: r.id, user: username, from: bouncer, to: c.to, keep_network: c.keep_network, state: "running", progress: null }));
    } catch (e) {
      result.replaceChildren(notice("error", `The move was not started: ${e.message}`));
      busy(false);
    }
  });
  show(el("p", {}, el("a", { href: bouncerPath(bouncer) }, `← ${bouncer}`)),
    el("h1", {}, `User ${user.username || username} on ${bouncer}`),
    facts.length ? el("p", { class: "muted" }, facts.join(" · ")) : null,
    el("h2", {}, "Networks"), networksTable(networks), form, result);
}

// --- migrations -----------------------------------------------------------

async function migrationPage(id) {
  const m = await api("GET", `/api/migrations/${enc(id)}`);
  show(el("p", {}, el("a", { href: "/migrations" }, "← migrations")), migrationView(id, m));
}

async function migrationsPage() {
  let timer = null;
  let stopped = false;
  onLeave(() => {
    stopped = true;
    clearTimeout(timer);
  });
  const body = el("div", {});
  const draw = async () => {
    const r = await api("GET", "/api/migrations");
    if (stopped) return;
    const list = Array.isArray(r) ? r : r.migrations || [];
    if (list.length === 0) body.replaceChildren(stateBox("empty", "No migrations yet since gantry started."));
    else
      body.replaceChildren(el("div", { class: "table-wrap" }, el("table", { id: "migrations" },
        el("thead", {}, el("tr", {}, ["started", "user", "from → to", "operator", "duration", "outcome"].map((h) => el("th", {}, h)))),
        el("tbody", {}, list.map((m) => {
          const o = outcomeWords(m);
          const end = m.finished_at ? Date.parse(m.finished_at) : Date.now();
          return el("tr", { "data-id": m.id, "data-state": m.state },
            el("td", {}, el("a", { href: `/migrations/${enc(m.id)}` }, fmtTime(m.started_at))),
            el("td", {}, el("a", { href: userPath(unfinished(m.state) || !o.ok ? m.from : m.to, m.user) }, m.user)),
            el("td", {}, `${m.from} → ${m.to}`, m.keep_network ? ` (${m.keep_network})` : ""),
            el("td", {}, m.operator || "–"),
            el("td", {}, fmtDuration((end - Date.parse(m.started_at)) / 1000)),
            el("td", { class: o.ok === false ? "outcome err" : "outcome" }, o.text));
        })))));
    if (list.some((m) => unfinished(m.state))) timer = setTimeout(() => draw().catch((e) => body.prepend(failure(e))), 2000);
  };
  await draw();
  if (!stopped) show(el("h1", {}, "Migrations"), body);
}

// --- start ----------------------------------------------------------------

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("sign-out").addEventListener("click", signOut);
  route();
});
