import assert from "node:assert/strict";
import { join } from "node:path";
import {
  calls,
  closePage,
  emit,
  ensureArtifacts,
  MAC_UA,
  openPage,
  pauseClock,
  push,
  setReply,
  settle,
  test,
  waitForCall,
} from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (page, sel) => page.locator(sel).innerText();

test("terms: shown on fresh storage, stored once agreed, and Quit closes the window", async ({ browser, port }) => {
  const page = await openPage(browser, port, { storage: {} });
  await page.getByRole("heading", { name: "End User License Agreement" }).waitFor();
  assert.ok(await page.getByRole("button", { name: "Quit Application" }).isVisible());
  await page.getByRole("button", { name: "I Agree to the Terms" }).click();
  await page.getByRole("heading", { name: "End User License Agreement" }).waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => localStorage.getItem("vortle_eula_agreed")), "true");
  await page.reload();
  await page.locator(".sidebar").waitFor();
  await sleep(300);
  assert.equal(await page.getByText("End User License Agreement").count(), 0);
  await closePage(page);

  const fresh = await openPage(browser, port, { storage: { vortle_eula_agreed: "" } });
  await fresh.getByRole("heading", { name: "End User License Agreement" }).waitFor();
  await fresh.evaluate(() => {
    window.__closed = false;
    window.close = () => (window.__closed = true);
  });
  await fresh.getByRole("button", { name: "Quit Application" }).click();
  assert.equal(await fresh.evaluate(() => window.__closed), true);
  await closePage(fresh);

  const yes = await openPage(browser, port, { storage: { vortle_eula_agreed: "yes" } });
  await sleep(300);
  assert.equal(await yes.getByText("End User License Agreement").count(), 0);
});

// The runner hands a page that a test has closed to the next one: nothing of the first may stay.
test("a reused page starts with empty storage and the new test's shell, and keeps both through a reload", async ({ browser, port }) => {
  const first = await openPage(browser, port, { replies: { get_app_version: "9.9.9" } });
  await first.evaluate(() => {
    localStorage.setItem("left", "behind");
    sessionStorage.setItem("left", "behind");
  });
  await closePage(first);
  const page = await openPage(browser, port, { storage: { vortle_eula_agreed: "true", mine: "1" } });
  assert.equal(page, first, "the closed page was not reused");
  const seen = () =>
    page.evaluate(async () => [
      localStorage.getItem("left"),
      sessionStorage.getItem("left"),
      localStorage.getItem("mine"),
      await window.__VORTLE_SHELL__.invoke("get_app_version"),
      location.hash,
    ]);
  assert.deepEqual(await seen(), [null, null, "1", "1.0.3", ""]);
  await page.reload();
  await page.locator(".sidebar").waitFor();
  assert.deepEqual(await seen(), [null, null, "1", "1.0.3", ""]);
});

test("space saved shows the stored total in decimal units", async ({ browser, port }) => {
  for (const [mb, shown] of [
    [1000, "1.05 GB"],
    [0.5, "524 KB"],
    [-2, "-2.1 MB"],
  ]) {
    const page = await openPage(browser, port, { replies: { get_savings_stats: { globalSavingsMB: mb } } });
    await page.waitForFunction((t) => document.querySelector("[data-testid=space-saved]").innerText.includes(t), shown);
    assert.match(await text(page, "[data-testid=space-saved]"), /Space saved/i);
    // A total that restores took below zero is never drawn as a success.
    const [colour, success] = await page.locator("[data-testid=space-saved] .value").evaluate((el) => [
      getComputedStyle(el).color,
      getComputedStyle(document.documentElement).getPropertyValue("--success").trim(),
    ]);
    const hex = colour.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, "0")).join("");
    assert.equal(`#${hex}` === success, mb >= 0, `${shown} drawn in ${colour}`);
    await closePage(page);
  }
});

test("permissions modal: opened by a missing grant under a Mac user agent, never under Linux", async ({ browser, port }) => {
  const mac = await openPage(browser, port, {
    userAgent: MAC_UA,
    storage: {},
    replies: { has_full_disk_access: false, app_management_state: "unknown", helper_state: "notInstalled" },
  });
  // The terms come first; the modal follows once they are accepted.
  await mac.getByRole("heading", { name: "End User License Agreement" }).waitFor();
  assert.equal(await mac.getByText("Let Vortle reach more files").count(), 0);
  await mac.getByRole("button", { name: "I Agree to the Terms" }).click();
  await mac.getByText("Let Vortle reach more files").waitFor();
  await mac.getByText("Couldn't check automatically. Confirm in System Settings.").waitFor();
  assert.ok(await mac.getByRole("button", { name: "Allow" }).isVisible());
  await mac.getByRole("button", { name: "Continue without" }).click();
  await mac.getByText("Let Vortle reach more files").waitFor({ state: "detached" });
  await mac.getByRole("button", { name: "Settings" }).click();
  await mac.getByRole("button", { name: "Review permissions" }).click();
  await mac.getByText("Let Vortle reach more files").waitFor();
  await closePage(mac);

  const linux = await openPage(browser, port, { storage: {}, replies: { has_full_disk_access: false } });
  await linux.getByRole("button", { name: "I Agree to the Terms" }).click();
  await sleep(400);
  assert.equal(await linux.getByText("Let Vortle reach more files").count(), 0);
  assert.equal((await calls(linux, "has_full_disk_access")).length, 0);
  await linux.getByRole("button", { name: "Settings" }).click();
  assert.equal(await linux.getByRole("button", { name: "Review permissions" }).count(), 0);
});

async function startQuickScan(page) {
  await page.getByRole("button", { name: /Quick Scan/ }).click();
  const call = await waitForCall(page, "start_scan");
  return { call, scanId: call.args.scanId, onScan: call.args.onScan.__channel__, onEstimate: call.args.onEstimate.__channel__ };
}

const rootsOf = (bytes) => [
  { path: "/Applications", status: "complete", bytes: bytes[0] },
  { path: "~/Documents", status: "complete", bytes: bytes[1] },
  { path: "~/Downloads", status: "skipped", bytes: bytes[2] },
  { path: "~/Pictures", status: "partial", bytes: bytes[3] },
];
const finishedRecord = (scanId, seq, partial, extra = {}) => ({
  scanId,
  seq,
  kind: "finished",
  result: {
    partial,
    totals: { files: 1204, bytes: 5_000_000_000, privacyBlocked: 0 },
    roots: rootsOf([3e9, 2e9, 1e9, 0]),
    listFiles: 1204,
    listBytes: 5e9,
    estimateSupported: true,
    elapsedMs: 10,
    ...extra,
  },
});

test("quick scan: one call with the scan's roots, levels and id; stale records change nothing", async ({ browser, port }) => {
  const page = await openPage(browser, port);
  assert.deepEqual(
    (await calls(page)).map((c) => c.cmd).filter((c) => c === "abort_scan"),
    ["abort_scan"],
    "opening the Scanner ends any earlier scan",
  );
  const { call, scanId, onScan } = await startQuickScan(page);
  assert.deepEqual(call.args.paths, ["/Applications", "~/Documents", "~/Downloads", "~/Pictures"]);
  assert.deepEqual(call.args.levels, [3, 7, 9]);
  assert.equal(call.args.recompress, false);
  assert.match(scanId, /^scan-[0-9a-z]+-[0-9a-z]{8}$/);
  assert.notEqual(call.args.onScan.__channel__, call.args.onEstimate.__channel__);
  await page.getByRole("button", { name: /Quick Scan/ }).count();
  assert.equal((await calls(page, "start_scan")).length, 1);

  await push(page, onScan, { scanId, seq: 6, kind: "progress", rootIndex: 1, files: 1500, bytes: 2_000_000_000, errors: 0 });
  await page.getByText("Scanning ~/Documents").waitFor();
  await push(page, onScan, { scanId, seq: 5, kind: "progress", rootIndex: 0, files: 10, bytes: 1000, errors: 0 });
  await push(page, onScan, { scanId: "scan-other", seq: 9, kind: "progress", rootIndex: 0, files: 10, bytes: 1000, errors: 0 });
  await sleep(200);
  const card = await text(page, "[data-testid=scan-result]");
  assert.match(card, /Quick Scan in Progress\.\.\./);
  assert.match(card, /2 GB/);
  assert.match(card, /1\.5K/);
  assert.match(card, /Scanning ~\/Documents/);
});

test("estimate tile counts up to the chosen level's figure plus the photos", async ({ browser, port }) => {
  const page = await openPage(browser, port, {
    storage: { vortle_eula_agreed: "true", vl_level: "7", vl_outputFormat: "jxl" },
    clock: true,
  });
  const { scanId, onScan, onEstimate } = await startQuickScan(page);
  await page.locator("[data-testid=tile-savings] .placeholder").waitFor();
  await push(page, onEstimate, { scanId, seq: 1, kind: "partial", level: 7, savedBytes: 1_000_000_000, eligibleBytes: 4e9 });
  await page.waitForFunction(() => document.querySelector("[data-testid=tile-savings]").innerText.includes("1 GB"));
  await push(page, onScan, finishedRecord(scanId, 1, false));
  await page.getByText("Finalizing…").waitFor();
  const cardHeight = () => page.locator("[data-testid=scan-result]").evaluate((el) => el.getBoundingClientRect().height);
  const finalizing = await cardHeight();
  await push(page, onEstimate, { scanId, seq: 2, kind: "walked", files: 900, eligibleBytes: 4e9 });
  // From here the page's time moves only with the test's: a slow step cannot take the count-up
  // past its middle before it is looked at.
  await pauseClock(page, 1000);
  for (const [lv, saved] of [
    [3, 1_500_000_000],
    [7, 2_000_000_000],
    [9, 2_200_000_000],
  ])
    await push(page, onEstimate, { scanId, seq: 2 + lv, kind: "level", level: lv, savedBytes: saved, savedBytesStderr: 1, predictedSeconds: 60, sampleBytes: 1 });
  await push(page, onEstimate, {
    scanId,
    seq: 20,
    kind: "photos",
    files: 3,
    photoBytes: 9e8,
    jxlSavedBytes: 500_000_000,
    jpegSavedBytes: 100_000_000,
    jxlSeconds: 3,
    jpegSeconds: [{ level: 7, seconds: 1 }],
  });
  await push(page, onEstimate, { scanId, seq: 21, kind: "done" });
  // Mid-way through its 700 ms the figure is still on its way up.
  await page.clock.runFor(150);
  const early = await text(page, "[data-testid=tile-savings]");
  assert.doesNotMatch(early, /2\.5 GB/);
  await page.clock.runFor(750);
  assert.match(await text(page, "[data-testid=tile-savings]"), /2\.5 GB/);
  assert.equal(await page.getByText("Finalizing…").isVisible(), false);
  // The line keeps its place when it goes: the card does not jump.
  assert.equal(await cardHeight(), finalizing);
  assert.match(await text(page, "[data-testid=scan-result]"), /Scan Complete!/);
});

test("an estimate error offers Retry, which calls estimate_scan and accepts the continued numbering", async ({ browser, port }) => {
  const page = await openPage(browser, port);
  const { scanId, onScan, onEstimate } = await startQuickScan(page);
  await push(page, onScan, finishedRecord(scanId, 3, false));
  await push(page, onEstimate, { scanId, seq: 4, kind: "error", message: "sampler died" });
  await page.getByText("Couldn't estimate savings.").waitFor();
  assert.equal(await page.locator("[title='sampler died']").count(), 1);
  await page.getByRole("button", { name: "Retry" }).click();
  const retry = await waitForCall(page, "estimate_scan");
  assert.deepEqual({ ...retry.args, onEstimate: undefined }, { scanId, levels: [3, 7, 9], recompress: false, onEstimate: undefined });
  const ch = retry.args.onEstimate.__channel__;
  await push(page, ch, { scanId, seq: 5, kind: "walked", files: 2, eligibleBytes: 10 });
  await push(page, ch, { scanId, seq: 6, kind: "level", level: 9, savedBytes: 3_000_000, savedBytesStderr: 0, predictedSeconds: 1, sampleBytes: 1 });
  await push(page, ch, { scanId, seq: 7, kind: "done" });
  await page.waitForFunction(() => document.querySelector("[data-testid=tile-savings]").innerText.includes("3 MB"), null, { timeout: 3000 });

  // A rejected retry shows the backend's text as the tooltip.
  await page.evaluate(() => (window.__fake.replies.estimate_scan = { reject: "This scan's file list is no longer loaded. Scan again to estimate." }));
  await push(page, onEstimate, { scanId, seq: 8, kind: "cancelled" });
  await page.getByText("Estimate stopped.").waitFor();
  await page.getByRole("button", { name: "Retry" }).click();
  await page.locator("[title=\"This scan's file list is no longer loaded. Scan again to estimate.\"]").waitFor();
});

test("End Scan Early gives a partial result; Reclaim Space Now hands over the roots with data but no estimate", async ({ browser, port }) => {
  const page = await openPage(browser, port, { clock: true });
  const { scanId, onScan, onEstimate } = await startQuickScan(page);
  await page.getByRole("button", { name: "End Scan Early" }).click();
  const cancel = await waitForCall(page, "cancel_scan");
  assert.deepEqual(cancel.args, { scanId });
  await page.getByText("Ending Scan…").waitFor();
  assert.ok(await page.getByRole("button", { name: "End Scan Early" }).isDisabled());
  // The 700 ms below are the page's, moved by the test: a slow click cannot land after them.
  await pauseClock(page, 1000);
  await push(page, onScan, finishedRecord(scanId, 2, true));
  await page.getByText("Scan Ended Early").waitFor();
  await push(page, onEstimate, { scanId, seq: 1, kind: "walked", files: 1, eligibleBytes: 1 });
  await push(page, onEstimate, { scanId, seq: 2, kind: "level", level: 9, savedBytes: 1e9, savedBytesStderr: 0, predictedSeconds: 1, sampleBytes: 1 });
  await push(page, onEstimate, { scanId, seq: 3, kind: "done" });
  // Too early: the button waits 700 ms after the scan's end.
  await page.getByRole("button", { name: "Reclaim Space Now" }).click();
  await page.clock.runFor(100);
  assert.equal(await page.getByText("Shrink Your Data").count(), 0);
  await page.clock.runFor(700);
  await page.clock.resume();
  await page.getByRole("button", { name: "Reclaim Space Now" }).click();
  await page.getByText("Shrink Your Data").waitFor();
  await page.locator(".queue-row").first().waitFor();
  const rows = await page.locator(".queue-row").evaluateAll((els) => els.map((e) => e.dataset.path));
  assert.deepEqual(rows, ["/Applications", "~/Documents"]);
  const measure = await waitForCall(page, "measure_paths");
  assert.deepEqual(measure.args.paths, ["/Applications", "~/Documents"]);
  assert.equal((await calls(page, "process_paths")).length, 0, "nothing starts by itself");
  // A partial scan's estimate is not reused: the screen estimates on its own.
  await waitForCall(page, "estimate_levels", 1, 3000);
});

test("a finished scan's estimate is reused by the Compress screen without a new call", async ({ browser, port }) => {
  const page = await openPage(browser, port);
  const { scanId, onScan, onEstimate } = await startQuickScan(page);
  await push(page, onScan, finishedRecord(scanId, 1, false));
  await push(page, onEstimate, { scanId, seq: 1, kind: "walked", files: 10, eligibleBytes: 5e9 });
  await push(page, onEstimate, { scanId, seq: 2, kind: "level", level: 9, savedBytes: 1_230_000_000, savedBytesStderr: 0, predictedSeconds: 1200, sampleBytes: 1 });
  await sleep(800);
  await page.getByRole("button", { name: "Reclaim Space Now" }).click();
  await page.getByText("Shrink Your Data").waitFor();
  // Still loading when handed over: later records of the scan fill the cards.
  await push(page, onEstimate, { scanId, seq: 3, kind: "level", level: 7, savedBytes: 1_100_000_000, savedBytesStderr: 0, predictedSeconds: 900, sampleBytes: 1 });
  await push(page, onEstimate, { scanId, seq: 4, kind: "done" });
  await page.getByRole("radio", { name: /Balanced.*1\.1 GB/ }).waitFor();
  await page.getByRole("radio", { name: /Maximum.*1\.23 GB/ }).waitFor();
  await sleep(400);
  assert.equal((await calls(page, "estimate_levels")).length, 0);
  assert.equal((await calls(page, "abort_scan")).length, 1, "the handed-over estimate is not aborted");
});

test("switching tab while busy asks first; Stop and switch aborts both, Escape and the backdrop cancel", async ({ browser, port }) => {
  const page = await openPage(browser, port);
  await startQuickScan(page);
  const ask = async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "Stop what's running?" }).waitFor();
  };
  await ask();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Keep going");
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Stop what's running?" }).waitFor({ state: "detached" });
  await ask();
  await page.locator("[data-testid=confirm-backdrop]").click({ position: { x: 5, y: 5 } });
  await page.getByRole("heading", { name: "Stop what's running?" }).waitFor({ state: "detached" });
  await ask();
  await page.getByRole("button", { name: "Keep going" }).click();
  assert.match(await text(page, "[data-testid=scan-result]"), /Quick Scan in Progress/);
  const before = (await calls(page)).length;
  await ask();
  await page.getByRole("button", { name: "Stop and switch" }).click();
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  const after = (await calls(page)).slice(before).map((c) => c.cmd);
  assert.ok(after.includes("abort_scan") && after.includes("abort_process"), after.join(","));
});

test("after a scan: only permissions the platform has are asked for, and off macOS only for places the helper serves", async ({ browser, port }) => {
  const missing = { has_full_disk_access: false, app_management_state: "unknown", helper_state: "notInstalled" };
  const home = [
    { path: "/Applications", status: "skipped", bytes: 0 },
    { path: "~/Documents", status: "complete", bytes: 2e9 },
  ];
  const disk = [{ path: "/", status: "complete", bytes: 5e10 }];
  for (const [what, ua, replies, roots, banner] of [
    ["Linux, home folders", undefined, missing, home, false],
    ["Linux, the whole disk", undefined, missing, disk, true],
    ["Linux, the whole disk, helper on", undefined, { ...missing, helper_state: "enabled" }, disk, false],
    ["macOS, home folders", MAC_UA, { ...missing, has_full_disk_access: true, helper_state: "enabled" }, home, true],
  ]) {
    const page = await openPage(browser, port, { userAgent: ua, replies, query: "?eula=1" });
    const { scanId, onScan } = await startQuickScan(page);
    await push(page, onScan, finishedRecord(scanId, 1, false, { roots }));
    await page.getByText("Scan Complete!").waitFor();
    await sleep(300);
    const shown = await page.getByText("Some apps and folders need extra permissions to shrink.").count();
    assert.equal(shown, banner ? 1 : 0, what);
    if (!ua) {
      const asked = (await calls(page)).map((c) => c.cmd);
      assert.ok(!asked.includes("has_full_disk_access") && !asked.includes("app_management_state"), `${what}: ${asked}`);
    }
    if (!banner) {
      await closePage(page);
      continue;
    }
    await page.getByRole("button", { name: "Set Up" }).click();
    await page.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
    await sleep(300);
    const modal = page.getByRole("dialog");
    if (ua) {
      await modal.getByText("Couldn't check automatically. Confirm in System Settings.").waitFor();
      assert.ok(await modal.getByRole("button", { name: "Open setup" }).isVisible(), what);
    } else {
      // Only the helper, with what sets it up here, and no button that cannot work here.
      const body = await modal.innerText();
      assert.doesNotMatch(body, /Full Disk Access|App Management|System Settings|Login Items|macOS/, what);
      assert.match(body, /Not set up\. To set it up, run this in a terminal:\s*sudo vortle --helper register/);
      assert.deepEqual(await modal.getByRole("button").allInnerTexts(), ["Copy", "Continue without", "Done"]);
    }
    await page.getByRole("button", { name: "Done" }).click();
    await closePage(page);
  }

  // A folder the system would not open, off macOS: said as it is, with no grant to offer.
  const linux = await openPage(browser, port);
  const { scanId, onScan } = await startQuickScan(linux);
  await push(linux, onScan, finishedRecord(scanId, 1, false, { totals: { files: 3, bytes: 10, privacyBlocked: 2 } }));
  await linux.getByText("2 folders were skipped because the system did not let Vortle open them.").waitFor();
  assert.equal(await linux.getByRole("button", { name: "Grant Access" }).count(), 0);
});

test("screenshots of the Scanner at rest, scanning and done, light and dark", async ({ browser, port }) => {
  const dir = ensureArtifacts();
  for (const theme of ["dark", "light"]) {
    const page = await openPage(browser, port, { query: `?theme=${theme}` });
    await page.evaluate(() => document.fonts.ready);
    await sleep(300);
    await page.screenshot({ path: join(dir, `scanner-rest-${theme}.png`) });
    const { scanId, onScan, onEstimate } = await startQuickScan(page);
    await push(page, onScan, { scanId, seq: 1, kind: "progress", rootIndex: 2, files: 48_213, bytes: 12_400_000_000, errors: 0 });
    await push(page, onEstimate, { scanId, seq: 1, kind: "partial", level: 9, savedBytes: 3_100_000_000, eligibleBytes: 9e9 });
    await sleep(900);
    await page.screenshot({ path: join(dir, `scanner-scanning-${theme}.png`) });
    await push(page, onScan, finishedRecord(scanId, 2, false));
    await push(page, onEstimate, { scanId, seq: 2, kind: "walked", files: 40_000, eligibleBytes: 9e9 });
    await push(page, onEstimate, { scanId, seq: 3, kind: "level", level: 9, savedBytes: 3_400_000_000, savedBytesStderr: 0, predictedSeconds: 600, sampleBytes: 1 });
    await push(page, onEstimate, { scanId, seq: 4, kind: "done" });
    await sleep(900);
    await page.screenshot({ path: join(dir, `scanner-done-${theme}.png`) });
    assert.deepEqual(page.pageErrors, []);
    await closePage(page);
  }
});

test("screenshots of the terms, the permissions modal, Settings and About, light and dark", async ({ browser, port }) => {
  const dir = ensureArtifacts();
  for (const theme of ["dark", "light"]) {
    const first = await openPage(browser, port, {
      query: `?theme=${theme}`,
      storage: {},
      userAgent: MAC_UA,
      replies: { has_full_disk_access: false, app_management_state: "unknown", helper_state: "requiresApproval" },
    });
    await first.getByRole("heading", { name: "End User License Agreement" }).waitFor();
    await sleep(400);
    await first.screenshot({ path: join(dir, `terms-${theme}.png`) });
    await first.getByRole("button", { name: "I Agree to the Terms" }).click();
    await first.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
    await sleep(400);
    await first.screenshot({ path: join(dir, `permissions-${theme}.png`) });
    await closePage(first);
    for (const tab of ["settings", "about"]) {
      const page = await openPage(browser, port, { query: `?tab=${tab}&theme=${theme}`, userAgent: MAC_UA });
      await sleep(400);
      await page.screenshot({ path: join(dir, `${tab}-${theme}.png`) });
      await closePage(page);
    }
  }
});

test("query parameters: the first tab, the sample queue, the automatic scan and the accepted terms", async ({ browser, port }) => {
  const about = await openPage(browser, port, { query: "?tab=elsewhere" });
  await about.getByRole("heading", { name: "About Vortle" }).waitFor();
  await closePage(about);

  const sample = await openPage(browser, port, { query: "?tab=decompress&sample=1" });
  await sample.getByRole("heading", { name: "Decompress Your Data" }).waitFor();
  await sample.locator(".queue-row").nth(2).waitFor();
  assert.deepEqual(await sample.locator(".queue-row").evaluateAll((els) => els.map((e) => e.dataset.path)), [
    "/Applications/Xcode.app",
    "~/Downloads",
    "~/Pictures",
  ]);
  assert.equal((await calls(sample, "process_paths")).length, 0, "nothing starts by itself");
  await closePage(sample);

  const auto = await openPage(browser, port, { query: "?autoscan=1" });
  const scan = await waitForCall(auto, "start_scan");
  assert.deepEqual(scan.args.paths, ["/Applications", "~/Documents", "~/Downloads", "~/Pictures"]);
  await closePage(auto);

  const accepted = await openPage(browser, port, {
    query: "?eula=1",
    storage: {},
    userAgent: MAC_UA,
    replies: { has_full_disk_access: false },
  });
  await sleep(300);
  assert.equal(await accepted.getByText("End User License Agreement").count(), 0);
  assert.equal(await accepted.evaluate(() => localStorage.getItem("vortle_eula_agreed")), "true");
  assert.equal((await calls(accepted, "has_full_disk_access")).length, 0, "no start-up check of Full Disk Access");
});

test("theme: Light and Dark set the page's palette; System reads the preference once", async ({ browser, port }) => {
  const page = await openPage(browser, port, { query: "?tab=settings", colorScheme: "light" });
  const attr = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  assert.equal(await attr(), null, "dark by default");
  await page.getByRole("button", { name: "Light" }).click();
  assert.equal(await attr(), "light");
  await page.getByRole("button", { name: "Dark" }).click();
  assert.equal(await attr(), null);
  await page.getByRole("button", { name: "System" }).click();
  assert.equal(await attr(), "light");
  await page.emulateMedia({ colorScheme: "dark" });
  await sleep(100);
  assert.equal(await attr(), "light", "a later change of the preference is not followed");
  assert.equal(await page.getByText("Review permissions").count(), 0, "no permissions card off macOS");
});

export { emit, settle };

/**
 * Asserts that a modal holds the keyboard: the focus is inside it now and after every Tab and
 * Shift+Tab, and everything behind it is inert.
 */
async function holdsKeyboard(page, what, presses = 9) {
  const inside = () => page.evaluate(() => !!document.activeElement?.closest("[role=dialog], [role=alertdialog]"));
  assert.ok(await inside(), `${what}: the focus is not in the dialog when it opens`);
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press(i % 4 === 3 ? "Shift+Tab" : "Tab");
    assert.ok(await inside(), `${what}: Tab ${i + 1} left the dialog for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
  }
  assert.equal(await page.evaluate(() => document.getElementById("root").inert), true, `${what}: the page behind is not inert`);
}

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");

test("terms dialog: takes the focus, keeps Tab inside, leaves the page behind inert until agreed", async ({ browser, port }) => {
  const page = await openPage(browser, port, { storage: {} });
  await page.getByRole("heading", { name: "End User License Agreement" }).waitFor();
  await holdsKeyboard(page, "terms");
  // Enter on the dialog itself does nothing: no control was chosen.
  await page.evaluate(() => document.querySelector("[role=dialog]").focus());
  await page.keyboard.press("Enter");
  await sleep(100);
  assert.equal(await page.getByRole("heading", { name: "End User License Agreement" }).count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("vortle_eula_agreed")), null);
  await page.getByRole("button", { name: "I Agree to the Terms" }).click();
  await page.getByRole("heading", { name: "End User License Agreement" }).waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.getElementById("root").inert), false);
});

test("confirmation dialog: focus on Keep going, Tab stays inside, and the focus goes back to the tab clicked", async ({ browser, port }) => {
  const page = await openPage(browser, port);
  await startQuickScan(page);
  await page.getByRole("button", { name: "Settings" }).focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Stop what's running?" }).waitFor();
  assert.equal(await focusedText(page), "Keep going");
  await holdsKeyboard(page, "confirmation");
  await page.keyboard.press("Escape");
  await page.getByRole("heading", { name: "Stop what's running?" }).waitFor({ state: "detached" });
  assert.equal(await focusedText(page), "Settings");
  assert.equal(await page.evaluate(() => document.getElementById("root").inert), false);
  assert.match(await text(page, "[data-testid=scan-result]"), /Quick Scan in Progress/);
});

test("permissions dialog: Tab and Enter never reach Reclaim Space Now behind it; the focus goes back to Set Up", async ({ browser, port }) => {
  const page = await openPage(browser, port, { replies: { helper_state: "notInstalled" } });
  await page.getByRole("button", { name: /Full Scan/ }).click();
  const call = await waitForCall(page, "start_scan");
  const { scanId } = call.args;
  await push(page, call.args.onScan.__channel__, finishedRecord(scanId, 1, false, { roots: [{ path: "/", status: "complete", bytes: 5e10 }] }));
  const setUp = page.getByRole("button", { name: "Set Up" });
  await setUp.waitFor();
  await sleep(800);
  await setUp.focus();
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
  await holdsKeyboard(page, "permissions", 12);
  // Every control the dialog offers, pressed in turn from the keyboard: none is behind it.
  const before = (await calls(page)).length;
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press("Tab");
    const name = await focusedText(page);
    if (name === "Done" || name === "Continue without") continue;
    await page.keyboard.press("Enter");
  }
  await sleep(200);
  assert.equal(await page.getByRole("heading", { name: "Shrink Your Data" }).count(), 0, "the whole disk was queued");
  assert.ok(!(await calls(page)).slice(before).some((c) => c.cmd === "measure_paths" || c.cmd === "process_paths"));
  await page.getByRole("button", { name: "Done" }).click();
  await page.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor({ state: "detached" });
  assert.equal(await focusedText(page), "Set Up");
});

test("dialogs under WebKitGTK's keys: a Shift+Tab told by its code stays inside, the ring shows after a click, Escape closes the helper dialog", async ({ browser, port }) => {
  const page = await openPage(browser, port, { storage: {} });
  await page.getByRole("heading", { name: "End User License Agreement" }).waitFor();
  // A click inside the dialog first: the focus then moves by script, with no native ring.
  await page.locator("[role=dialog] h2").first().click();
  const webkitShiftTab = () =>
    page.evaluate(() =>
      document.activeElement.dispatchEvent(
        new KeyboardEvent("keydown", { key: "Unidentified", code: "Tab", shiftKey: true, bubbles: true, cancelable: true }),
      ),
    );
  let before = await page.evaluate(() => document.activeElement?.outerHTML);
  for (let i = 0; i < 5; i++) {
    await webkitShiftTab();
    const now = await page.evaluate(() => document.activeElement?.outerHTML);
    assert.notEqual(now, before, `Shift+Tab ${i + 1} did not move the focus`);
    before = now;
    const where = await page.evaluate(() => ({
      inside: !!document.activeElement?.closest("[role=dialog]"),
      ring: getComputedStyle(document.activeElement).outlineStyle,
      marked: document.activeElement?.hasAttribute("data-focus-ring"),
      isDialog: document.activeElement?.getAttribute("role") === "dialog",
    }));
    assert.ok(where.inside, `Shift+Tab ${i + 1} left the terms dialog`);
    if (!where.isDialog) {
      assert.ok(where.marked, `Shift+Tab ${i + 1}: the focused control is not marked for its ring`);
      assert.notEqual(where.ring, "none", `Shift+Tab ${i + 1}: no ring on the focused control`);
    }
  }

  // The helper's dialog closes on Escape.
  const helper = await openPage(browser, port, { query: "?tab=compress", replies: { helper_state: "notInstalled" } });
  await setReply(helper, "open_files", ["/Applications/Tool.app"]);
  await helper.getByRole("button", { name: "Browse Files & Folders" }).click();
  await helper.getByRole("button", { name: "Set Up" }).click();
  await helper.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
  await helper.keyboard.press("Escape");
  await helper.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor({ state: "detached" });
});

test("the helper off macOS: its three states with their steps, one selectable command line with the program's path, root told nothing", async ({ browser, port }) => {
  // Settings has no review off macOS: the Compress screen's helper banner opens the dialog.
  const page = await openPage(browser, port, { query: "?tab=compress", replies: { helper_state: "notInstalled" } });
  await setReply(page, "open_files", ["/Applications/Tool.app"]);
  await page.getByRole("button", { name: "Browse Files & Folders" }).click();
  await page.getByRole("button", { name: "Set Up" }).click();
  await page.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
  const steps = page.getByTestId("helper-setup");
  await steps.getByText("Not set up. To set it up, run this in a terminal:").waitFor();
  assert.equal(await page.getByTestId("helper-command").innerText(), "sudo vortle --helper register");
  const command = page.getByTestId("helper-command").first();
  // The modal's polling follows the state; the backend's commands name the program's full path.
  const program = "/opt/Vortle Tools/bin/vortle-with-a-long-name";
  await setReply(page, "helper_setup", {
    state: "notAnswering",
    label: "installed but not answering",
    program,
    socketPath: "/run/vortle/helper.sock",
    steps: [`sudo ${program} --helper register`, "systemctl status vortle-helper.socket vortle-helper.service"],
    detail: "the helper at /run/vortle/helper.sock does not answer",
  });
  await steps.getByText("Installed but not answering. Run these in a terminal:").waitFor({ timeout: 4000 });
  await steps.getByText("The helper at /run/vortle/helper.sock does not answer.").waitFor();
  assert.deepEqual(await page.getByTestId("helper-command").allInnerTexts(), [
    `sudo ${program} --helper register`,
    "systemctl status vortle-helper.socket vortle-helper.service",
  ]);
  // All of every command in view at the window's smallest and opening sizes: it wraps rather
  // than runs out of the dialog, and stays selectable as a whole.
  for (const viewport of [
    { width: 700, height: 500 },
    { width: 880, height: 600 },
  ]) {
    await page.setViewportSize(viewport);
    for (const el of await page.getByTestId("helper-command").all()) {
      await el.scrollIntoViewIfNeeded();
      const fit = await el.evaluate((code) => {
        const box = code.getBoundingClientRect();
        const dialog = code.closest(".modal").getBoundingClientRect();
        const r = document.createRange();
        r.selectNodeContents(code);
        const text = [...r.getClientRects()];
        return {
          overflow: code.scrollWidth - code.clientWidth,
          inDialog: box.left >= dialog.left && box.right <= dialog.right,
          textInBox: text.every((t) => t.left >= box.left - 1 && t.right <= box.right + 1),
          lines: new Set(text.map((t) => Math.round(t.top))).size,
        };
      });
      assert.ok(fit.overflow <= 0 && fit.inDialog && fit.textInBox, `${JSON.stringify(viewport)}: ${JSON.stringify(fit)}`);
    }
  }
  // The long command does wrap in the smallest window.
  await page.setViewportSize({ width: 700, height: 500 });
  const lines = await command.evaluate((el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
  });
  assert.ok(lines > 1, "the long command wraps");
  await page.screenshot({ path: join(ensureArtifacts(), "helper-dialog-700x500.png") });
  await command.click({ clickCount: 3 });
  assert.equal(await page.evaluate(() => getSelection().toString().trim()), `sudo ${program} --helper register`);
  await page.getByRole("button", { name: "Copy" }).first().click();
  await page.getByRole("button", { name: /Copied|Select and copy it/ }).waitFor();
  await setReply(page, "helper_setup", { state: "enabled", label: "running", program, steps: [], detail: "a helper answers" });
  await page.getByTestId("helper-running").waitFor({ timeout: 4000 });
  assert.equal(await page.getByTestId("helper-setup").count(), 0);
  assert.doesNotMatch(await page.getByRole("dialog").innerText(), /System Settings|Login Items|macOS/);
  await closePage(page);

  // Root: a whole-disk scan asks for nothing, and the Quick Scan card claims no apps here.
  const root = await openPage(browser, port, { replies: { helper_state: "notInstalled", is_admin: true } });
  assert.match(await root.locator(".scan-card", { hasText: "Quick Scan" }).innerText(), /Checks your Documents, Downloads and Pictures\./);
  await root.getByRole("button", { name: /Full Scan/ }).click();
  const call = await waitForCall(root, "start_scan");
  await push(root, call.args.onScan.__channel__, finishedRecord(call.args.scanId, 1, false, { roots: [{ path: "/", status: "complete", bytes: 5e10 }] }));
  await root.getByText("Scan Complete!").waitFor();
  await waitForCall(root, "is_admin");
  await sleep(300);
  assert.equal(await root.getByText("Some apps and folders need extra permissions to shrink.").count(), 0);
});

test("no green 0 MB: nothing found yet while a scan runs is a placeholder, and nothing saved is not drawn as a success", async ({ browser, port }) => {
  const page = await openPage(browser, port, { storage: { vortle_eula_agreed: "true", vl_level: "7" } });
  const colour = (sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).color);
  const success = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--success)";
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  });
  assert.notEqual(await colour("[data-testid=space-saved] .value"), success, "0 MB saved drawn as a success");
  const { scanId, onEstimate } = await startQuickScan(page);
  await push(page, onEstimate, { scanId, seq: 1, kind: "partial", level: 7, savedBytes: 0, eligibleBytes: 4e9 });
  await sleep(300);
  const tile = page.locator("[data-testid=tile-savings]");
  assert.equal(await tile.locator(".placeholder").count(), 1);
  assert.doesNotMatch(await tile.innerText(), /0 MB/);
  await push(page, onEstimate, { scanId, seq: 2, kind: "partial", level: 7, savedBytes: 500_000_000, eligibleBytes: 4e9 });
  await page.waitForFunction(() => document.querySelector("[data-testid=tile-savings]").innerText.includes("500 MB"));
  assert.equal(await colour("[data-testid=tile-savings] .value span"), success);
});
