// Every screen at the window's smallest size, at its opening size and maximised, in both themes:
// screenshots for a person to look at (in the build tree's frontend-artifacts/screens), and the
// layout faults that were seen at small sizes checked on each. Each screen is drawn once and shot
// in both themes: the palette is the root's theme attribute alone, and a page's flow costs the
// browser far more than a picture.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, closePage, emit, MAC_UA, openPage, push, setReply, settle, test, waitForCall } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SIZES = [
  { width: 700, height: 500 },
  { width: 880, height: 600 },
  { width: 1920, height: 1080 },
];

/** Asserts that the element lies wholly inside the viewport. */
async function inView(page, locator, what) {
  const box = await locator.boundingBox();
  const vp = page.viewportSize();
  assert.ok(box, `${what}: not drawn`);
  assert.ok(
    box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width + 0.5 && box.y + box.height <= vp.height + 0.5,
    `${what}: ${JSON.stringify(box)} outside ${vp.width}x${vp.height}`,
  );
}

async function noSideways(page, what) {
  const over = await page.locator(".screen").evaluate((el) => el.scrollWidth - el.clientWidth);
  assert.ok(over <= 0, `${what}: the screen scrolls sideways by ${over} px`);
}

// Sets the palette as the page does for a chosen theme (dark has no attribute).
async function palette(page, theme) {
  await page.emulateMedia({ colorScheme: theme });
  await page.evaluate((t) => {
    if (t === "dark") document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", "light");
  }, theme);
}

/** Shoots the page in the dark theme it was opened in, then in the light one, and goes back. */
function screensDir(size) {
  const dir = join(artifactsDir, "screens", `${size.width}x${size.height}`);
  mkdirSync(dir, { recursive: true });
  return dir;
}

function shooter(page, size) {
  const dir = screensDir(size);
  return async (name) => {
    await sleep(350);
    await page.screenshot({ path: join(dir, `${name}-dark.png`) });
    await palette(page, "light");
    // Past the borders' colour transition.
    await sleep(250);
    await page.screenshot({ path: join(dir, `${name}-light.png`) });
    await palette(page, "dark");
  };
}

const open = async (browser, port, size, opts = {}) => {
  const page = await openPage(browser, port, { viewport: size, colorScheme: "dark", ...opts, query: `${opts.query ?? "?"}&theme=dark` });
  await page.evaluate(() => document.fonts.ready);
  return page;
};

async function scannerShots(browser, port, size) {
  const page = await open(browser, port, size, { replies: { helper_state: "notInstalled" } });
  const shot = shooter(page, size);
  await shot("scanner");
  // Both cards start their content at the top, and a title keeps to one line.
  const icons = await page.locator(".scan-card > svg").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
  assert.ok(Math.abs(icons[0] - icons[1]) < 1, `card contents start at ${icons}`);
  for (const name of ["Quick Scan", "Full Scan"]) {
    const lines = await page
      .locator(".scan-card h3", { hasText: name })
      .evaluate((h, n) => {
        const r = document.createRange();
        const text = [...h.childNodes].find((c) => c.nodeType === 3 && c.textContent.includes(n));
        r.selectNodeContents(text);
        return r.getClientRects().length;
      }, name);
    assert.equal(lines, 1, `"${name}" wraps`);
  }
  await noSideways(page, "scanner");
  // Each badge stays on its title's line.
  for (const name of ["Quick Scan", "Full Scan"]) {
    const [title, badge] = await page.locator(".scan-card h3", { hasText: name }).evaluate((h) => {
      const r = document.createRange();
      r.selectNodeContents([...h.childNodes].find((c) => c.nodeType === 3));
      return [r.getBoundingClientRect(), h.querySelector(".badge").getBoundingClientRect()].map((b) => b.top + b.height / 2);
    });
    assert.ok(Math.abs(title - badge) < 4, `the badge of "${name}" is not on its title's line (${title} / ${badge})`);
  }

  await page.getByRole("button", { name: /Full Scan/ }).click();
  const call = await waitForCall(page, "start_scan");
  const { scanId } = call.args;
  const onScan = call.args.onScan.__channel__;
  const onEstimate = call.args.onEstimate.__channel__;
  await push(page, onScan, { scanId, seq: 1, kind: "progress", rootIndex: 0, files: 48_213, bytes: 12_400_000_000, errors: 0 });
  await push(page, onEstimate, { scanId, seq: 1, kind: "partial", level: 9, savedBytes: 3_100_000_000, eligibleBytes: 9e9 });
  await sleep(600);
  await shot("scanner-scanning");
  for (const label of await page.locator(".tile .label").all()) {
    const lines = await label.evaluate((el) => {
      const r = document.createRange();
      r.selectNodeContents(el);
      return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
    });
    assert.equal(lines, 1, `the tile label "${await label.innerText()}" wraps`);
  }
  await push(page, onScan, {
    scanId,
    seq: 2,
    kind: "finished",
    result: {
      partial: false,
      totals: { files: 120_400, bytes: 50_000_000_000, privacyBlocked: 0 },
      roots: [{ path: "/", status: "complete", bytes: 5e10 }],
      listFiles: 120_400,
      listBytes: 5e10,
      estimateSupported: true,
      elapsedMs: 10,
    },
  });
  await push(page, onEstimate, { scanId, seq: 2, kind: "walked", files: 40_000, eligibleBytes: 9e9 });
  await push(page, onEstimate, { scanId, seq: 3, kind: "level", level: 9, savedBytes: 3_400_000_000, savedBytesStderr: 0, predictedSeconds: 600, sampleBytes: 1 });
  await push(page, onEstimate, { scanId, seq: 4, kind: "done" });
  // A whole-disk scan on Linux: the helper is what is missing, and the banner says so.
  await page.getByText("Some apps and folders need extra permissions to shrink.").waitFor();
  await sleep(600);
  await shot("scanner-done");
  await noSideways(page, "scanner done");
  await page.getByRole("button", { name: "Set Up" }).click();
  await page.getByTestId("helper-setup").waitFor();
  await inView(page, page.getByRole("button", { name: "Done" }), "Done of the helper set-up");
  await shot("permissions-linux");
  // Installed but not answering: two commands, the first with the program's full path.
  await setReply(page, "helper_setup", {
    state: "notAnswering",
    label: "installed but not answering",
    program: "/usr/local/lib/vortle/bin/vortle",
    steps: ["sudo /usr/local/lib/vortle/bin/vortle --helper register", "systemctl status vortle-helper.socket vortle-helper.service"],
    detail: "the helper at /run/vortle/helper.sock does not answer",
  });
  await page.getByText("Installed but not answering.", { exact: false }).waitFor({ timeout: 4000 });
  for (const code of await page.getByTestId("helper-command").all()) await inView(page, code, "a helper command");
  await inView(page, page.getByRole("button", { name: "Done" }), "Done of the helper set-up");
  await shot("permissions-linux-not-answering");
  assert.deepEqual(page.pageErrors, []);
  await closePage(page);
}

async function queueTwo(page) {
  await setReply(page, "open_files", ["/home/ann/Projects/website", "/home/ann/Pictures/2024 holidays"]);
  await page.getByRole("button", { name: "Browse Files & Folders" }).click();
  const m = await waitForCall(page, "measure_paths");
  await push(page, m.args.onMeasured.__channel__, { path: "/home/ann/Projects/website", bytes: 3e9, files: 1204, status: "complete" });
  await push(page, m.args.onMeasured.__channel__, { path: "/home/ann/Pictures/2024 holidays", bytes: 2.2e9, files: 7, status: "complete" });
  await settle(page, "measure_paths", null);
  const est = await waitForCall(page, "estimate_levels");
  const ch = est.args.onEvent.__channel__;
  await push(page, ch, { kind: "walked", files: 1211, eligibleBytes: 5.2e9 });
  for (const [level, saved, secs] of [
    [3, 1.4e9, 90],
    [7, 1.7e9, 240],
    [9, 1.9e9, 700],
  ])
    await push(page, ch, { kind: "level", level, savedBytes: saved, savedBytesStderr: 0, predictedSeconds: secs, sampleBytes: 1 });
  await push(page, ch, { kind: "photos", files: 7, photoBytes: 2e9, jxlSavedBytes: 4e8, jpegSavedBytes: 3e8, jxlSeconds: 50, jpegSeconds: [{ level: 9, seconds: 20 }] });
  await push(page, ch, { kind: "done" });
  await page.getByTestId("summary").filter({ hasText: "Saves about" }).waitFor({ state: "attached" });
}

async function compressShots(browser, port, size) {
  const page = await open(browser, port, size, { query: "?tab=compress" });
  const shot = shooter(page, size);
  await page.getByRole("heading", { name: "Shrink Your Data" }).waitFor();
  // The page runs on Linux here, where other programs read a shrunk file's stored form.
  await page.getByText("Only Vortle reads shrunk files back").waitFor();
  await shot("compress");
  // While something is dragged over the screen the overlay hides the drop zone's text.
  await page.evaluate(() => document.querySelector(".queue-panel").dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true })));
  const overlay = page.getByTestId("drop-overlay");
  await overlay.waitFor();
  const under = await overlay.evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.doesNotMatch(under, /rgba|\/ 0?\.\d/, `the overlay lets the text under it show: ${under}`);
  await shot("compress-drop");
  await page.evaluate(() => document.querySelector(".queue-panel").dispatchEvent(new DragEvent("dragleave", { bubbles: true, relatedTarget: null })));
  await overlay.waitFor({ state: "detached" });
  await queueTwo(page);
  await page.locator(".screen").evaluate((el) => (el.scrollTop = 0));
  await sleep(200);
  await shot("compress-queue");
  await noSideways(page, "compress queue");
  // The docked bar stands below the scrolling screen, so it never hides the chosen cards' figures.
  const bar = page.getByTestId("docked-bar");
  if (size.height < 1000) await bar.waitFor();
  if (await bar.count()) {
    const [b, screen] = [await bar.boundingBox(), await page.locator(".screen").boundingBox()];
    assert.ok(b.y >= screen.y + screen.height - 0.5, `the bar ${JSON.stringify(b)} covers the screen ${JSON.stringify(screen)}`);
  }
  // The check box is drawn in the page's palette, not as a white native box on a dark page.
  const check = page.locator("input.check");
  const bg = await check.evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.notEqual(bg, "rgb(255, 255, 255)");
  await check.check();
  await shot("compress-reshrink");

  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await emit(page, "progress-update", { phase: "processing", percentage: 40, bytesDone: 1.2e9, bytesTotal: 3e9, processedMB: 1100, savingsMB: 400, compressedCount: 500 });
  await sleep(300);
  await shot("compress-running");
  await emit(page, "progress-update", { phase: "done", percentage: 100, bytesDone: 3e9, bytesTotal: 3e9, processedMB: 2861, savingsMB: 1100, compressedCount: 1204 });
  await settle(page, "process_paths", {});
  await waitForCall(page, "process_paths", 2);
  await emit(page, "progress-update", { phase: "done", percentage: 100, bytesDone: 2.2e9, bytesTotal: 2.2e9, processedMB: 2098, savingsMB: 300, compressedCount: 7, skippedCount: 15 });
  await settle(page, "process_paths", {});
  await page.getByRole("button", { name: "Shrink More" }).first().waitFor({ state: "attached" });
  await page.getByTestId("skipped-notice").waitFor();
  await page.locator(".screen").evaluate((el) => (el.scrollTop = 0));
  await shot("compress-finished");
  // No empty band above the tiles of a finished queue: they start at the panel's padding.
  const [panel, tiles] = [await page.locator(".queue-panel").boundingBox(), await page.locator(".queue-panel .tiles").boundingBox()];
  assert.ok(tiles.y - panel.y <= 22, `tiles ${tiles.y - panel.y} px below the panel's top`);

  // Leaving a busy screen asks first; the dialog's buttons are in view.
  await setReply(page, "open_files", ["/home/ann/Videos"]);
  await page.getByRole("button", { name: "Add Files & Folders" }).click();
  await page.getByRole("button", { name: "Shrink More" }).first().click();
  await waitForCall(page, "process_paths", 3);
  await page.getByRole("button", { name: "Settings" }).click();
  await inView(page, page.getByRole("button", { name: "Stop and switch" }), "Stop and switch");
  await shot("confirm-switch");
  await page.getByRole("button", { name: "Keep going" }).click();

  const restore = await open(browser, port, size, { query: "?tab=decompress&sample=1" });
  await restore.locator(".queue-row").nth(2).waitFor();
  await shooter(restore, size)("decompress-queue");
  await noSideways(restore, "decompress");
  assert.deepEqual([...page.pageErrors, ...restore.pageErrors], []);
  await closePage(page);
  await closePage(restore);
}

async function shellShots(browser, port, size) {
  const first = await open(browser, port, size, { storage: {} });
  await first.getByRole("heading", { name: "End User License Agreement" }).waitFor();
  await inView(first, first.getByRole("button", { name: "I Agree to the Terms" }), "I Agree");
  await shooter(first, size)("terms");
  await closePage(first);

  // The macOS variant of the permissions modal, with every row asking.
  const mac = await open(browser, port, size, {
    userAgent: MAC_UA,
    replies: { has_full_disk_access: false, app_management_state: "unknown", helper_state: "notInstalled" },
  });
  await mac.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
  await mac.getByRole("button", { name: "Allow" }).waitFor();
  for (const name of ["Continue without", "Done"])
    await inView(mac, mac.getByRole("button", { name }), `${name} of the macOS permissions`);
  await shooter(mac, size)("permissions-macos");
  await closePage(mac);

  // About as the other screens; Settings shows the chosen theme, so it is chosen there.
  const about = await open(browser, port, size, { query: "?tab=about" });
  await about.locator(".header h1").waitFor();
  await shooter(about, size)("about");
  await noSideways(about, "about");
  await closePage(about);

  const settings = await open(browser, port, size, { query: "?tab=settings" });
  await settings.locator(".header h1").waitFor();
  const dir = screensDir(size);
  for (const [theme, label] of [["dark", "Dark"], ["light", "Light"]]) {
    await settings.getByRole("button", { name: label, exact: true }).click();
    await sleep(350);
    await settings.screenshot({ path: join(dir, `settings-${theme}.png`) });
    await noSideways(settings, `settings, ${theme}`);
  }
  await closePage(settings);
}

// Two tests per size, so that the runner spreads them over its parallel slots.
for (const size of SIZES) {
  const at = `${size.width}x${size.height}`;
  test(`screens at ${at}, both themes: the terms, permissions, Settings, About and the Scanner`, async ({ browser, port }) => {
    await shellShots(browser, port, size);
    await scannerShots(browser, port, size);
  });
  test(`screens at ${at}, both themes: Compress and Decompress`, async ({ browser, port }) => {
    await compressShots(browser, port, size);
  });
}
