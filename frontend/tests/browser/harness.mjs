// Runs the built page (dist/) in Debian's Chromium under a fake window shell that records every
// call, answers from a script, and lets a test push channel records, events and drops.

import { createServer } from "node:http";
import { mkdirSync, readFileSync, existsSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { AsyncLocalStorage } from "node:async_hooks";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
// VORTLE_DIST tests a page built elsewhere (a private build beside the shared dist/).
export const distDir = resolve(process.env.VORTLE_DIST ?? resolve(here, "../../dist"));
export const artifactsDir = resolve(process.env.VORTLE_ARTIFACTS ?? resolve(here, "../../test-artifacts"));

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

// The page under the window's policy, so a test fails when something needs an inline script.
const CSP = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'";

export function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(distDir, rel === "/" ? "index.html" : rel);
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": CSP });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, port: server.address().port })));
}

/** Installed in the page before any of its scripts: the whole of the shell the page may use. */
function fakeShell(config) {
  const fake = {
    calls: [],
    replies: Object.assign(
      {
        get_savings_stats: { globalSavingsMB: 0 },
        helper_state: "enabled",
        has_full_disk_access: true,
        app_management_state: "on",
        get_app_version: "1.0.3",
        check_for_update: null,
        start_scan: { defer: true },
        estimate_scan: { defer: true },
        estimate_levels: { defer: true },
        measure_paths: { defer: true },
        process_paths: { defer: true },
        "plugin:dialog|message": "Ok",
      },
      config.replies ?? {},
    ),
    pending: [],
    channels: new Map(),
    listeners: new Map(),
    consoleErrors: [],
  };
  let nextChannel = 1;
  class Channel {
    constructor() {
      this.onmessage = null;
      this.id = nextChannel++;
      fake.channels.set(this.id, this);
    }
  }
  const wire = (v) => {
    if (v instanceof Channel) return { __channel__: v.id };
    if (Array.isArray(v)) return v.map(wire);
    if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, wire(x)]));
    return v;
  };
  window.__VORTLE_SHELL__ = {
    Channel,
    invoke(cmd, args) {
      const call = { cmd, args: args === undefined ? undefined : wire(args), t: performance.now() };
      fake.calls.push(call);
      const reply = fake.replies[cmd];
      if (reply && typeof reply === "object" && reply.defer) {
        return new Promise((resolve, reject) => fake.pending.push({ call, resolve, reject }));
      }
      if (reply && typeof reply === "object" && "reject" in reply) return Promise.reject(reply.reject);
      return Promise.resolve(reply === undefined ? null : reply);
    },
    listen(event, handler) {
      const list = fake.listeners.get(event) ?? [];
      list.push(handler);
      fake.listeners.set(event, list);
      return Promise.resolve(() => {
        fake.listeners.set(event, (fake.listeners.get(event) ?? []).filter((h) => h !== handler));
      });
    },
  };
  fake.emit = (event, payload) => {
    for (const h of fake.listeners.get(event) ?? []) h({ event, payload });
  };
  fake.push = (channelId, record) => fake.channels.get(channelId)?.onmessage?.(record);
  /** Settles the first pending call of a command. */
  fake.settle = (cmd, value, reject = false) => {
    const i = fake.pending.findIndex((p) => p.call.cmd === cmd);
    if (i < 0) return false;
    const [p] = fake.pending.splice(i, 1);
    if (reject) p.reject(value);
    else p.resolve(value);
    return true;
  };
  const origError = console.error;
  console.error = (...a) => {
    fake.consoleErrors.push(a.map(String).join(" "));
    origError(...a);
  };
  for (const [k, v] of Object.entries(config.storage ?? {})) localStorage.setItem(k, v);
  window.__fake = fake;
}

export const MAC_UA =
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

export async function launch() {
  // Playwright starts the browser on a new empty profile folder of its own.
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const close = async () => {
    await browser.close();
  };
  return { browser, close };
}

/**
 * Installs the fake shell in a reused page: a new test's configuration comes in the address's
 * fragment, which also clears what the last test stored; a reload within the test finds it again
 * in the tab's session storage.
 */
function pooledShell(install) {
  const key = "__vortle_fake";
  const m = new RegExp(`^#${key}=(.*)$`).exec(location.hash);
  let config = null;
  try {
    if (m) {
      config = JSON.parse(decodeURIComponent(m[1]));
      localStorage.clear();
      sessionStorage.clear();
      sessionStorage.setItem(key, JSON.stringify(config));
      history.replaceState(history.state, "", location.pathname + location.search);
    } else {
      config = JSON.parse(sessionStorage.getItem(key) ?? "null");
    }
  } catch {
    // about:blank has no storage of its own, and no page of ours.
  }
  if (config) install(config);
}

function watchErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused/.test(m.text())) errors.push(m.text());
  });
  page.pageErrors = errors;
}

/**
 * A page for the running test, from its slot's pool when one with the same user agent is free.
 * A new browser context costs a loaded machine seconds of processor time (two or three renderer
 * processes), a new document in a warm page a fraction of that. Pages whose context keeps state
 * a later test would see (an installed clock) are not reused.
 */
async function pooledPage(slot, opts) {
  let entry = slot.pool.find((e) => !e.busy && e.userAgent === opts.userAgent && !e.page.isClosed());
  if (!entry) {
    const context = await slot.browser.newContext({ userAgent: opts.userAgent });
    await context.addInitScript({ content: `(${pooledShell})(${fakeShell})` });
    const page = await context.newPage();
    entry = { context, page, userAgent: opts.userAgent, busy: false, dirty: false };
    const install = page.clock.install.bind(page.clock);
    page.clock.install = (...a) => {
      entry.dirty = true;
      return install(...a);
    };
    slot.pool.push(entry);
  }
  entry.busy = true;
  return entry;
}

/** Gives a test's pages back to its slot, or closes those that cannot be reused. */
async function releasePages(slot, entries) {
  for (const e of entries) {
    if (e.dirty || e.page.isClosed()) {
      slot.pool.splice(slot.pool.indexOf(e), 1);
      await e.context.close().catch(() => {});
      continue;
    }
    e.page.removeAllListeners();
    e.busy = false;
  }
}

/** Opens the page with a fake shell. `storage` defaults to terms already accepted. */
export async function openPage(browser, port, opts = {}) {
  const viewport = opts.viewport ?? { width: 880, height: 600 };
  const colorScheme = opts.colorScheme ?? "dark";
  const config = { replies: opts.replies ?? {}, storage: opts.storage ?? { vortle_eula_agreed: "true" } };
  const url = `http://127.0.0.1:${port}/${opts.query ?? ""}`;
  const store = testContexts.getStore();
  let page;
  if (store && !opts.clock) {
    const entry = await pooledPage(store.slot, opts);
    store.pages.push(entry);
    page = entry.page;
    await page.setViewportSize(viewport);
    await page.emulateMedia({ colorScheme, media: null, reducedMotion: null, forcedColors: null });
    watchErrors(page);
    const next = `${url}#__vortle_fake=${encodeURIComponent(JSON.stringify(config))}`;
    const here = page.url();
    await page.goto(next);
    // Only the fragment differed from the page's address: the document stayed, so load it anew.
    if (here.split("#")[0] === next.split("#")[0]) await page.reload();
  } else {
    const context = await browser.newContext({ viewport, userAgent: opts.userAgent, colorScheme });
    await context.addInitScript(fakeShell, config);
    // A clock installed before the page's scripts run, so that their animation frames follow it
    // too; it flows with real time until a test pauses it.
    if (opts.clock) await context.clock.install();
    store?.contexts.push(context);
    page = await context.newPage();
    watchErrors(page);
    await page.goto(url);
  }
  await page.locator(".sidebar").waitFor();
  return page;
}

/** Ends a page the test is done with: a reused one goes back to its slot at once. */
export async function closePage(page) {
  const store = testContexts.getStore();
  const i = store?.pages.findIndex((e) => e.page === page) ?? -1;
  if (i < 0) return page.context().close();
  await releasePages(store.slot, store.pages.splice(i, 1));
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);

export async function waitForCall(page, cmd, count = 1, timeout = 5000) {
  await page.waitForFunction(
    ([c, n]) => window.__fake.calls.filter((x) => x.cmd === c).length >= n,
    [cmd, count],
    { timeout },
  );
  return (await calls(page, cmd))[count - 1];
}

/**
 * Stops the page's clock `ahead` ms past its present time. When a loaded machine lets that moment
 * pass before the call lands, the clock stops a moment further on instead: what has passed
 * has passed, as it would have on a slower machine.
 */
export async function pauseClock(page, ahead) {
  for (let wait = ahead; ; wait *= 2) {
    const at = (await page.evaluate(() => Date.now())) + wait;
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (err) {
      if (!/to the past/.test(String(err))) throw err;
    }
  }
}

export const push = (page, channel, record) =>
  page.evaluate(([c, r]) => window.__fake.push(c, r), [channel, record]);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const settle = (page, cmd, value, reject = false) =>
  page.evaluate(([c, v, r]) => window.__fake.settle(c, v, r), [cmd, value, reject]);
export const setReply = (page, cmd, value) =>
  page.evaluate(([c, v]) => (window.__fake.replies[c] = v), [cmd, value]);

export function ensureArtifacts() {
  mkdirSync(artifactsDir, { recursive: true });
  return artifactsDir;
}

// A small test runner whose closing line CTest and CI read. Several tests run at once
// (VORTLE_BROWSER_JOBS, else what the caller asks, 4 by default), each slot in a browser of its
// own: one browser draws all its pages in one software-rendering process, so slots sharing it
// would wait on each other. When a test ends, the contexts it opened are closed and its pages go
// back to the slot's pool.
const tests = [];
// The running test's slot, pages and contexts, found through its async calls.
const testContexts = new AsyncLocalStorage();
export function test(name, fn) {
  tests.push({ name, fn });
}

async function runOne(t, slot, port) {
  const mine = { slot, pages: [], contexts: [] };
  const started = performance.now();
  let failure = null;
  try {
    await testContexts.run(mine, () => t.fn({ browser: slot.browser, port }));
  } catch (err) {
    failure = err;
  }
  for (const c of mine.contexts) await c.close().catch(() => {});
  // A failed test's page may be in any state: the next test gets a new one.
  if (failure !== null) for (const e of mine.pages) e.dirty = true;
  await releasePages(slot, mine.pages);
  const took = ((performance.now() - started) / 1000).toFixed(1);
  if (failure === null) console.log(`ok - ${t.name} (${took} s)`);
  else console.log(`not ok - ${t.name} (${took} s)\n  ${String(failure?.stack ?? failure).split("\n").slice(0, 8).join("\n  ")}`);
  return failure === null;
}

export async function run(defaultJobs = 4) {
  const only = process.env.VORTLE_TEST_FILTER;
  // A setting that is not a positive whole number runs the default: none would pass nothing.
  const asked = Number.parseInt(process.env.VORTLE_BROWSER_JOBS ?? "", 10);
  const jobs = asked >= 1 ? asked : defaultJobs >= 1 ? defaultJobs : 4;
  const { server, port } = await serveDist();
  const queue = tests.filter((t) => !only || t.name.includes(only));
  let passed = 0;
  let failed = 0;
  const worker = async () => {
    // A slot takes its first test before it starts a browser: a filtered run of one test would
    // otherwise start every slot's browser for nothing.
    let t = queue.shift();
    if (!t) return;
    const { browser, close } = await launch();
    const slot = { browser, pool: [] };
    for (; t; t = queue.shift()) {
      if (await runOne(t, slot, port)) passed += 1;
      else failed += 1;
    }
    await close();
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
