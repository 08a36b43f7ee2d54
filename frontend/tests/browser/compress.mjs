import assert from "node:assert/strict";
import { join } from "node:path";
import { calls, closePage, emit, ensureArtifacts, MAC_UA, openPage, pauseClock, push, setReply, settle, test, waitForCall } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openCompress(browser, port, opts = {}) {
  const page = await openPage(browser, port, { query: `?tab=${opts.tab ?? "compress"}`, ...opts });
  await page.getByRole("heading", { name: opts.tab === "decompress" ? "Decompress Your Data" : "Shrink Your Data" }).waitFor();
  return page;
}

async function pick(page, paths) {
  await setReply(page, "open_files", paths);
  // One button by its exact name: a click retried after a redraw must not land on the other one.
  // The click goes to the button itself: a queue that grows docks the action bar a frame later,
  // which moves the button, and on a loaded machine a pointer click aimed before the move lands
  // beside it.
  const browse = page.getByRole("button", { name: "Browse Files & Folders" });
  await ((await browse.count()) ? browse : page.getByRole("button", { name: "Add Files & Folders" })).dispatchEvent("click");
}

/**
 * Waits until the queue shows (or no longer shows) a path: a test that moves the page's clock must
 * not move it before the page has taken the change in, however late a loaded machine lets it. The
 * clicks before it go to the buttons themselves, as in pick().
 */
const queued = (page, path, state = "attached") => page.locator(`.queue-row[data-path='${path}']`).waitFor({ state });

/** Answers the latest measurement with one record per path. */
async function measure(page, sizes) {
  const call = (await calls(page, "measure_paths")).at(-1);
  for (const [path, bytes, files] of sizes)
    await push(page, call.args.onMeasured.__channel__, { path, bytes, files, status: "complete" });
  await settle(page, "measure_paths", null);
}

test("queue from the dialog: measured sizes and the header", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await pick(page, ["/a", "/b"]);
  const call = await waitForCall(page, "measure_paths");
  assert.deepEqual(call.args.paths, ["/a", "/b"]);
  assert.match(call.args.measureId, /^m[0-9a-z]+$/);
  await page.getByText("Measuring…").first().waitFor();
  await measure(page, [
    ["/a", 3_000_000_000, 1204],
    ["/b", 2_200_000_000, 7],
  ]);
  await page.getByText("3 GB · 1,204 files").waitFor();
  const header = await page.locator("[data-testid=queue-header]").innerText();
  assert.match(header, /Ready to go \(2 items\)/);
  assert.match(header, /5\.2 GB/);
  assert.equal(await page.locator(".queue-row[data-path='/a'] .path").innerText(), "/a");
  // A path already pending is not queued twice.
  await pick(page, ["/a"]);
  await sleep(200);
  assert.equal(await page.locator(".queue-row").count(), 2);
  // A root the backend could not walk fails on its own record.
  await pick(page, ["/c"]);
  await waitForCall(page, "measure_paths", 2);
  const last = (await calls(page, "measure_paths")).at(-1);
  await push(page, last.args.onMeasured.__channel__, { path: "/c", bytes: 0, files: 0, status: "failed" });
  await page.locator(".queue-row[data-path='/c']").getByText("Couldn't measure").waitFor();
});

test("estimates: one call after the queue settles, the cards and the summary line", async ({ browser, port }) => {
  const page = await openCompress(browser, port, {
    storage: { vortle_eula_agreed: "true", vl_level: "9", vl_outputFormat: "jpeg" },
  });
  // The page's time moves only when the test moves it: "quick" and "quiet" stay what they say
  // however long a step takes on a loaded machine.
  await page.clock.install();
  await pauseClock(page, 1000);
  await pick(page, ["/a"]);
  await queued(page, "/a");
  await page.clock.runFor(100);
  await pick(page, ["/b"]);
  await queued(page, "/b");
  await page.clock.runFor(249);
  assert.equal((await calls(page, "estimate_levels")).length, 0, "no estimate before the quiet time");
  await page.clock.runFor(1);
  const first = await waitForCall(page, "estimate_levels");
  await page.clock.runFor(400);
  assert.equal((await calls(page, "estimate_levels")).length, 1, "two quick additions make one estimate");
  assert.deepEqual(first.args.paths, ["/a", "/b"]);
  assert.deepEqual(first.args.levels, [3, 7, 9]);
  assert.equal(first.args.recompress, false);
  assert.ok((await page.locator("[data-testid=figure-placeholder]").count()) >= 3);
  const ch = first.args.onEvent.__channel__;
  await push(page, ch, { kind: "walked", files: 20, eligibleBytes: 2e10 });
  await push(page, ch, { kind: "level", level: 3, savedBytes: 8e9, savedBytesStderr: 0, predictedSeconds: 300, sampleBytes: 1 });
  await push(page, ch, { kind: "level", level: 9, savedBytes: 12_000_000_000, savedBytesStderr: 0, predictedSeconds: 1000, sampleBytes: 1 });
  await push(page, ch, {
    kind: "photos",
    files: 4,
    photoBytes: 1e9,
    jxlSavedBytes: 300_000_000,
    jpegSavedBytes: 400_000_000,
    jxlSeconds: 50,
    jpegSeconds: [{ level: 9, seconds: 200 }],
  });
  await push(page, ch, { kind: "done" });
  await page.getByTestId("summary").filter({ hasText: "Saves about 12.4 GB · about 20 min" }).waitFor({ state: "attached" });
  await page.getByRole("radio", { name: /Fast.*8 GB.*~5 min/ }).waitFor();
  await page.getByRole("radio", { name: /JPEG XL.*300 MB/ }).waitFor();

  // Removing an item: the figures go, an abort is sent, and one new estimate follows 250 ms later.
  const before = (await calls(page)).length;
  await page.getByRole("button", { name: "Remove /b" }).dispatchEvent("click");
  await queued(page, "/b", "detached");
  await page.clock.runFor(100);
  assert.equal(await page.getByText("Saves about").count(), 0);
  await page.clock.runFor(150);
  const second = await waitForCall(page, "estimate_levels", 2);
  assert.deepEqual(second.args.paths, ["/a"]);
  const order = (await calls(page)).slice(before).map((c) => c.cmd).filter((c) => /estimate/.test(c));
  assert.deepEqual(order, ["abort_estimate", "estimate_levels"]);
  assert.ok(second.t - (await calls(page, "abort_estimate")).at(-1).t >= 200, "the new call waits for the quiet time");

  // Adding and removing within 250 ms starts nothing new.
  await pick(page, ["/c"]);
  await queued(page, "/c");
  await page.getByRole("button", { name: "Remove /c" }).dispatchEvent("click");
  await queued(page, "/c", "detached");
  await page.clock.runFor(500);
  assert.equal((await calls(page, "estimate_levels")).length, 3, "only the settled queue is estimated");
  assert.deepEqual((await calls(page, "estimate_levels")).at(-1).args.paths, ["/a"]);
});

async function queueTwo(page) {
  await pick(page, ["/a", "/b"]);
  await waitForCall(page, "measure_paths");
  await measure(page, [
    ["/a", 3_000_000_000, 1204],
    ["/b", 2_200_000_000, 7],
  ]);
}

test("Shrink runs the queue one path at a time with the stored options", async ({ browser, port }) => {
  const page = await openCompress(browser, port, {
    storage: {
      vortle_eula_agreed: "true",
      vl_level: "7",
      vl_fileComp: "true",
      vl_imageComp: "true",
      vl_outputFormat: "jxl",
      vl_nativeAlgo: "off",
    },
  });
  await queueTwo(page);
  // Stored "off" turns file compression off at start.
  assert.equal(await page.getByRole("radio", { name: /^Off/ }).first().getAttribute("aria-checked"), "true");
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  const first = await waitForCall(page, "process_paths");
  assert.deepEqual(first.args, {
    paths: ["/a"],
    mode: "compress",
    options: { imageCompressionEnabled: true, outputFormat: "jxl", effort: 7, nativeAlgo: "off", level: 7, recompress: false },
  });
  await sleep(200);
  assert.equal((await calls(page, "process_paths")).length, 1, "the second waits for the first answer");
  await settle(page, "process_paths", { originalSize: 1, compressedSize: 1, savedSpace: 0, isCompressed: true });
  const second = await waitForCall(page, "process_paths", 2);
  assert.deepEqual(second.args.paths, ["/b"]);
  await settle(page, "process_paths", null, true);
  await page.locator(".queue-row[data-path='/b'] .status-badge", { hasText: "FAILED" }).waitFor();
  await page.locator(".queue-row[data-path='/a'] .status-badge", { hasText: "DONE" }).waitFor();
  await page.getByRole("button", { name: "Shrink More" }).waitFor();
});

test("pause, stop, throttled progress and the remaining time", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await page.clock.install();
  await queueTwo(page);
  await pick(page, ["/c"]);
  await waitForCall(page, "measure_paths", 2);
  await measure(page, [["/c", 1_000_000_000, 3]]);
  await page.getByText("1 GB · 3 files").waitFor();
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await page.getByText("Shrinking 3 items").waitFor();
  const total = 3_000_000_000;
  // Payloads every 50 ms for 4 s: at most one drawn per 150 ms.
  await page.evaluate(() => {
    window.__draws = 0;
    const badge = document.querySelector(".queue-row .status-badge.processing");
    new MutationObserver(() => window.__draws++).observe(badge, { childList: true, characterData: true, subtree: true });
  });
  // The payloads' spacing is the page's clock alone, however slowly each step runs on a loaded
  // machine.
  await pauseClock(page, 100);
  for (let i = 1; i <= 80; i++) {
    await emit(page, "progress-update", { phase: "processing", percentage: i, bytesDone: (total * i) / 100, bytesTotal: total, processedMB: i, savingsMB: i / 2 });
    await page.clock.runFor(50);
  }
  await page.clock.resume();
  const draws = await page.evaluate(() => window.__draws);
  assert.ok(draws <= 28 && draws >= 20, `drawn ${draws} times for 80 payloads over 4 s`);
  const status = await page.locator("[data-testid=run-status]").innerText();
  assert.match(status, /^\d+% · (about \d+ min|under a minute) left$/, status);
  assert.match(await page.locator(".progress-strip, [data-testid=progress-strip]").innerText(), /Item 1 of 3/);

  await page.getByRole("button", { name: "Pause" }).click();
  assert.deepEqual((await waitForCall(page, "toggle_pause")).args, { paused: true });
  await page.locator("[data-testid=run-status]", { hasText: /^Paused · \d+%$/ }).waitFor();
  await page.getByRole("button", { name: "Resume" }).click();
  assert.deepEqual((await waitForCall(page, "toggle_pause", 2)).args, { paused: false });

  await page.getByRole("button", { name: "Stop" }).click();
  await waitForCall(page, "abort_process");
  const tail = (await calls(page)).map((c) => c.cmd).filter((c) => c === "toggle_pause" || c === "abort_process");
  assert.deepEqual(tail.slice(-2), ["toggle_pause", "abort_process"]);
  await page.locator(".queue-row[data-path='/a'] .status-badge", { hasText: "STOPPED" }).waitFor();
  assert.equal(await page.locator(".queue-row").count(), 1, "pending items leave the queue");
  // The ended run's late answer changes nothing.
  await settle(page, "process_paths", {});
  await sleep(50);
  assert.equal(await page.locator(".queue-row[data-path='/a'] .status-badge").innerText(), "STOPPED");
});

test("a full disk shows the waiting banner; a system path without the helper asks to set it up", async ({ browser, port }) => {
  const page = await openCompress(browser, port, { replies: { helper_state: "notInstalled" } });
  await pick(page, ["/Applications/Safari.app"]);
  await page.getByText("Some of these items need the Vortle helper.").waitFor();
  assert.ok(await page.getByRole("button", { name: "Set Up" }).isVisible());
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await emit(page, "progress-update", {
    phase: "waitingForSpace",
    percentage: 10,
    bytesDone: 10,
    bytesTotal: 100,
    spaceNeededBytes: 1048576000,
    spaceFreeBytes: 52428800,
  });
  const banner = page.locator("[data-testid=disk-full]");
  await banner.waitFor();
  const t = await banner.innerText();
  // The file's own need is the wait's less the 256 MiB the run keeps free beside it.
  assert.match(t, /The next file needs 780\.1 MB; the run waits for 1\.05 GB free, to keep room to spare\. It tries again by itself at least once a minute until space is freed or you stop it\./);
  assert.match(t, /52\.4 MB free now\./);
  assert.equal(await page.locator("[data-testid=run-status]").innerText(), "Waiting for space");
  await sleep(200);
  await emit(page, "progress-update", { phase: "processing", percentage: 20, bytesDone: 20, bytesTotal: 100 });
  await banner.waitFor({ state: "detached" });
  // Enabling the helper removes its banner on the next focus.
  await setReply(page, "helper_state", "enabled");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.getByText("Some of these items need the Vortle helper.").waitFor({ state: "detached" });
});

test("Decompress runs the queue in restore mode with its own options and texts", async ({ browser, port }) => {
  const page = await openCompress(browser, port, { tab: "decompress" });
  await page.getByText("Add previously shrunk files here to return them to their original size.").waitFor();
  await page.getByText("Turn JPEG XL photos back into JPEGs").waitFor();
  await page.getByText("Return compressed files to full size").waitFor();
  await pick(page, ["/x"]);
  for (const group of ["Restore photos", "Restore files"])
    await page.getByRole("group", { name: group }).getByRole("button", { name: "No" }).click();
  await page.getByText("Choose photos, files, or both to restore.").waitFor();
  const start = page.getByTestId("action-panel").getByRole("button", { name: "Decompress", exact: true });
  assert.ok(await start.isDisabled());
  await page.getByRole("group", { name: "Restore files" }).getByRole("button", { name: "Yes" }).click();
  await start.click();
  const call = await waitForCall(page, "process_paths");
  assert.equal(call.args.mode, "restore");
  assert.equal(call.args.options.nativeAlgo, "automatic");
  assert.equal(call.args.options.imageCompressionEnabled, false);
  await page.getByText("Restoring 1 item").waitFor();
  assert.equal((await calls(page, "estimate_levels")).length, 0, "restores are not estimated");
  await emit(page, "progress-update", { phase: "done", percentage: 100, bytesDone: 5, bytesTotal: 5, processedMB: 2, savingsMB: -1 });
  await settle(page, "process_paths", {});
  await page.getByText("Used 1 MB (50%)").waitFor();
  await page.getByText("Size Increase").waitFor();
});

test("drops: the overlay while dragging, the shell's paths in order, and an item without a path is left out with a notice", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  // The overlay stays while the pointer moves between the screen's own elements and goes when it
  // leaves the window from over one of them.
  const overlay = page.getByTestId("drop-overlay");
  await page.evaluate(() => {
    const card = document.querySelector(".queue-panel");
    const header = document.querySelector(".header");
    card.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true }));
    card.dispatchEvent(new DragEvent("dragleave", { bubbles: true, relatedTarget: header }));
  });
  assert.equal(await overlay.innerText(), "Drop to Compress");
  await page.evaluate(() =>
    document.querySelector(".queue-panel").dispatchEvent(new DragEvent("dragleave", { bubbles: true, relatedTarget: null })),
  );
  await overlay.waitFor({ state: "detached" });

  await emit(page, "drag-drop", { paths: ["/drop/one", "/drop/two"] });
  await page.evaluate(() => {
    const dt = new DataTransfer();
    for (const n of ["one", "two", "three"]) dt.items.add(new File(["x"], n));
    const target = document.querySelector(".compress-layout");
    target.dispatchEvent(new DragEvent("dragover", { bubbles: true, dataTransfer: dt }));
    target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
  });
  await page.getByText("1 dropped item was left out because its location isn't known.").waitFor();
  const rows = await page.locator(".queue-row").evaluateAll((els) => els.map((e) => e.dataset.path));
  assert.deepEqual(rows, ["/drop/one", "/drop/two"]);
  const m = await waitForCall(page, "measure_paths");
  assert.ok(m.args.paths.every((p) => p.startsWith("/")));

  // The page's drop before the shell's event: the files wait for their paths.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    for (const n of ["late1", "late2"]) dt.items.add(new File(["x"], n));
    document.querySelector(".compress-layout").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
  });
  await sleep(150);
  await emit(page, "drag-drop", { paths: ["/drop/late1", "/drop/late2"] });
  await page.locator(".queue-row[data-path='/drop/late2']").waitFor();
  await page.getByText("left out because").waitFor({ state: "detached" });
  const all = await page.locator(".queue-row").evaluateAll((els) => els.map((e) => e.dataset.path));
  assert.deepEqual(all, ["/drop/one", "/drop/two", "/drop/late1", "/drop/late2"]);
});

test("a drop whose page event brings no file objects queues the shell's paths, in either order, never a stale drop's", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  // As WebKitGTK drops items of another program: the page's event has no files at all.
  const emptyDrop = () =>
    page.evaluate(() => {
      const target = document.querySelector(".compress-layout");
      target.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
      target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
    });
  const rows = () => page.locator(".queue-row").evaluateAll((els) => els.map((e) => e.dataset.path));
  await emit(page, "drag-drop", { paths: ["/home/ann/Videos", "/home/ann/notes.txt"] });
  await emptyDrop();
  await queued(page, "/home/ann/notes.txt");
  assert.deepEqual(await rows(), ["/home/ann/Videos", "/home/ann/notes.txt"]);
  await page.getByTestId("drop-overlay").waitFor({ state: "detached" });
  // The shell's event a little after the page's.
  await emptyDrop();
  await sleep(20);
  await emit(page, "drag-drop", { paths: ["/home/ann/Music"] });
  await queued(page, "/home/ann/Music");
  // A shell drop that no page drop claims within a second is queued by itself; a page drop long
  // after it takes nothing of it again.
  await emit(page, "drag-drop", { paths: ["/home/ann/unseen"] });
  await queued(page, "/home/ann/unseen");
  await emptyDrop();
  await page.getByText("Nothing was added: the drop carried no files or folders.").waitFor();
  assert.deepEqual(await rows(), ["/home/ann/Videos", "/home/ann/notes.txt", "/home/ann/Music", "/home/ann/unseen"]);
  assert.deepEqual(page.pageErrors, []);
});

test("update flow: the quiet check asks, installs and restarts; the About checks report", async ({ browser, port }) => {
  const page = await openPage(browser, port, {
    query: "?tab=about",
    replies: {
      check_for_update: { version: "1.0.4", currentVersion: "1.0.3", notes: null },
      "plugin:dialog|message": "Install and Relaunch",
    },
  });
  assert.equal(await page.locator("[data-testid=app-version]").innerText(), "1.0.3");
  assert.equal(await page.locator("[data-testid=os-name]").innerText(), "Linux");
  const dialog = await waitForCall(page, "plugin:dialog|message", 1, 8000);
  assert.deepEqual(dialog.args, {
    message: "Vortle 1.0.4 is available (you have 1.0.3).\n\nInstall it and relaunch now?",
    title: "Update Available",
    buttons: { ok: "Install and Relaunch", cancel: "Later" },
  });
  await waitForCall(page, "plugin:process|restart");
  const order = (await calls(page)).map((c) => c.cmd).filter((c) => /update|restart/.test(c));
  assert.deepEqual(order, ["check_for_update", "install_update", "plugin:process|restart"]);

  await setReply(page, "check_for_update", null);
  await page.getByRole("button", { name: "Check for Updates" }).click();
  const none = await waitForCall(page, "plugin:dialog|message", 2);
  assert.deepEqual(none.args, { message: "You're running the latest version of Vortle.", title: "No Updates Available" });
  await setReply(page, "check_for_update", { reject: "network down" });
  await page.getByRole("button", { name: "Check for Updates" }).click();
  const failed = await waitForCall(page, "plugin:dialog|message", 3);
  assert.deepEqual(failed.args, { message: "Could not check for updates.\n\nnetwork down", title: "Update Check Failed", kind: "error" });

  const mac = await openPage(browser, port, { query: "?tab=about", userAgent: MAC_UA });
  assert.equal(await mac.locator("[data-testid=os-name]").innerText(), "macOS");
  await sleep(3300);
  assert.equal((await calls(mac, "plugin:dialog|message")).length, 0, "a quiet check without an update shows nothing");
});

test("licences view lists the bundled npm packages with their notices", async ({ browser, port }) => {
  const page = await openPage(browser, port, { query: "?tab=about" });
  await page.getByRole("button", { name: "View" }).click();
  await page.getByRole("heading", { name: "Open source licenses" }).waitFor();
  const body = await page.locator(".licenses").innerText();
  for (const name of ["react", "react-dom", "motion", "lucide-react", "@fontsource-variable/inter"])
    assert.match(body, new RegExp(`${name.replace(/[/@]/g, "\\$&")} \\d+\\.\\d+`), name);
  assert.doesNotMatch(body, /playwright|vitest|typescript/, "development tools are not shipped");
  assert.match(body, /SIL OPEN FONT LICENSE/);
  await page.getByRole("button", { name: "Back to About" }).click();
  await page.getByRole("heading", { name: "About Vortle" }).waitFor();
  ensureArtifacts();
});

test("screenshots of the Compress screen with a queue and during a run", async ({ browser, port }) => {
  const dir = ensureArtifacts();
  const page = await openCompress(browser, port);
  await queueTwo(page);
  await page.locator(".screen").evaluate((el) => (el.scrollTop = 0));
  await sleep(300);
  await page.screenshot({ path: join(dir, "compress-queue.png") });
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await emit(page, "progress-update", { phase: "processing", percentage: 40, bytesDone: 1.2e9, bytesTotal: 3e9, processedMB: 1100, savingsMB: 400, compressedCount: 500 });
  await sleep(300);
  await page.screenshot({ path: join(dir, "compress-running.png") });
});

test("a helper failure offers Fix Now; once the helper is enabled every item runs again after 250 ms", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await queueTwo(page);
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  // The run's own early payloads: the scanning one and, at once, the helper failure.
  await emit(page, "progress-update", { phase: "scanning", percentage: 0 });
  await emit(page, "progress-update", { sudoFailed: true });
  const banner = page.locator(".banner", { hasText: "extra permissions." });
  await banner.waitFor();
  await sleep(200);
  await emit(page, "progress-update", { phase: "processing", percentage: 50, bytesDone: 5, bytesTotal: 10, skippedMB: 1.5, sudoFailed: true });
  const bannerText = async () => (await banner.innerText()).trim().replace(/\s+/g, " ");
  await page.waitForFunction(() => document.body.innerText.includes("1.57 MB of files were skipped"));
  // A later helper-failure record is a flag only: the item keeps its counters and its percentage.
  await sleep(200);
  await emit(page, "progress-update", { sudoFailed: true });
  await sleep(200);
  assert.equal(await bannerText(), "1.57 MB of files were skipped because they need extra permissions. Fix Now");
  assert.equal(await page.locator(".queue-row[data-path='/a'] .status-badge").innerText(), "50%");
  await settle(page, "process_paths", {});
  await waitForCall(page, "process_paths", 2);

  await banner.getByRole("button", { name: "Fix Now" }).click();
  await page.getByRole("heading", { name: "Let Vortle reach more files" }).waitFor();
  const asked = (await calls(page, "helper_state")).length;
  await page.getByRole("button", { name: "Done" }).click();
  const abort = await waitForCall(page, "abort_process");
  assert.ok((await calls(page, "helper_state")).length > asked, "closing the modal asks the helper's state");
  const again = await waitForCall(page, "process_paths", 3);
  assert.deepEqual(again.args.paths, ["/a"], "the finished item runs again first");
  assert.ok(again.t - abort.t >= 200, `restarted ${again.t - abort.t} ms after the abort`);
  assert.equal(await banner.count(), 0);
  assert.equal(await page.locator(".queue-row[data-path='/b'] .status-badge").innerText(), "PENDING");
});

test("a long queue draws 250 rows and counts the rest; the action bar docks while the panel is out of view", async ({ browser, port }) => {
  const paths = Array.from({ length: 260 }, (_, i) => `/q/${i}`);
  const page = await openCompress(browser, port);
  await pick(page, paths);
  await page.getByText("+ 10 more items").waitFor();
  assert.equal(await page.locator(".queue-row").count(), 250);
  const bar = page.getByTestId("docked-bar");
  // From the top of the screen (the browser may have kept the queue in view while the options
  // moved above it) the panel is below the fold.
  await page.locator(".screen").evaluate((el) => (el.scrollTop = 0));
  await bar.waitFor();
  assert.match(await bar.innerText(), /260 items ready\s+Shrink/);
  // At the window's opening width the options stand above the queue while items wait.
  const options = await page.locator(".options-col").boundingBox();
  const queuePanel = await page.locator(".queue-panel").boundingBox();
  assert.ok(options.y < queuePanel.y, "options first");
  // Scrolled to the end, the panel is in view and the bar goes.
  await page.locator(".screen").evaluate((el) => (el.scrollTop = el.scrollHeight));
  await bar.waitFor({ state: "detached" });

  const wide = await openCompress(browser, port, { viewport: { width: 1100, height: 700 } });
  await pick(wide, ["/a"]);
  await wide.locator(".queue-row").waitFor();
  const [o, q] = [await wide.locator(".options-col").boundingBox(), await wide.locator(".queue-panel").boundingBox()];
  assert.ok(q.x < o.x && Math.abs(q.y - o.y) < 2, "side by side in a wide window");
  assert.ok(Math.abs(o.width - 250) < 1, `options column ${o.width} px`);

  const fixed = await openCompress(browser, port, { query: "?tab=compress&nosticky=1" });
  await pick(fixed, paths);
  await fixed.getByText("+ 10 more items").waitFor();
  await sleep(200);
  assert.equal(await fixed.getByTestId("docked-bar").count(), 0, "nosticky keeps the panel in place");
});

test("stored choices: written while Compress is shown, a Decompress change only when Compress is shown again", async ({ browser, port }) => {
  const page = await openCompress(browser, port, { storage: { vortle_eula_agreed: "true", vl_level: "9" } });
  const stored = () =>
    page.evaluate(() => Object.fromEntries(["vl_level", "vl_fileComp", "vl_imageComp", "vl_outputFormat"].map((k) => [k, localStorage.getItem(k)])));
  assert.deepEqual(await stored(), { vl_level: "9", vl_fileComp: "true", vl_imageComp: "true", vl_outputFormat: "jpeg" });
  await pick(page, ["/a"]);
  await page.getByRole("radio", { name: /^Balanced/ }).click();
  await page.getByRole("radio", { name: /^JPEG XL/ }).click();
  assert.deepEqual(await stored(), { vl_level: "7", vl_fileComp: "true", vl_imageComp: "true", vl_outputFormat: "jxl" });
  await page.getByRole("button", { name: "Decompress" }).first().click();
  await page.getByRole("heading", { name: "Decompress Your Data" }).waitFor();
  await page.getByRole("group", { name: "Restore photos" }).getByRole("button", { name: "No" }).click();
  assert.equal((await stored()).vl_imageComp, "true");
  await page.getByRole("button", { name: "Compress" }).first().click();
  await page.getByRole("heading", { name: "Shrink Your Data" }).waitFor();
  assert.equal((await stored()).vl_imageComp, "false");
  assert.equal(await page.getByRole("radio", { name: /^Off/ }).nth(1).getAttribute("aria-checked"), "true");
});

test("Stop and switch during a run: the aborted run's answer starts no further item", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await queueTwo(page);
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Stop and switch" }).click();
  await waitForCall(page, "abort_process");
  await page.getByRole("heading", { name: "Settings" }).waitFor();
  await settle(page, "process_paths", { originalSize: 0, compressedSize: 0, savedSpace: 0 });
  await sleep(300);
  assert.equal((await calls(page, "process_paths")).length, 1);
});

test("a run that ends while paused leaves the next run unpaused", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await pick(page, ["/a"]);
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await page.getByRole("button", { name: "Pause" }).click();
  await settle(page, "process_paths", {});
  await page.getByRole("button", { name: "Shrink More" }).waitFor();
  await pick(page, ["/b"]);
  await page.getByRole("button", { name: "Shrink More" }).click();
  await waitForCall(page, "process_paths", 2);
  await page.getByRole("button", { name: "Pause" }).waitFor();
  assert.doesNotMatch(await page.locator("[data-testid=run-status]").innerText(), /Paused/);
});

async function runPath(page, path, done) {
  await pick(page, [path]);
  await queued(page, path);
  // The panel's button or, while the panel is out of view, the docked bar's.
  const n = (await calls(page, "process_paths")).length;
  await page.getByRole("button", { name: /^Shrink( More)?$/ }).first().dispatchEvent("click");
  await waitForCall(page, "process_paths", n + 1);
  await emit(page, "progress-update", { phase: "done", percentage: 100, bytesDone: 10, bytesTotal: 10, processedMB: 1, ...done });
  await settle(page, "process_paths", {});
}

test("a run that leaves files as they were says how many and why, and offers the helper only where it would help this account", async ({ browser, port }) => {
  const notice = (page) => page.getByTestId("skipped-notice");
  const text = async (page) => (await notice(page).innerText()).replace(/\s+/g, " ").trim();
  const user = await openCompress(browser, port, { replies: { helper_state: "notInstalled", is_admin: false } });
  // The helper's state is asked when the run ends, whatever the queue held.
  await runPath(user, "/srv/shared", { skippedCount: 15, compressedCount: 0 });
  await notice(user).getByRole("button", { name: "Set Up" }).waitFor();
  assert.ok((await calls(user, "helper_state")).length >= 1);
  // A progress that does not say whether the account is an administrator: the rule, told.
  assert.equal(
    await text(user),
    "15 files were left as they are: your account cannot change them, or another program was using them. The Vortle helper can change files that belong to other accounts, for administrators only. Set Up",
  );
  await notice(user).getByRole("button", { name: "Set Up" }).click();
  await user.getByTestId("helper-setup").waitFor();
  await user.getByRole("button", { name: "Done" }).click();
  // A later run that skips nothing says nothing.
  await runPath(user, "/home/ann/Documents", { skippedCount: 0, compressedCount: 3 });
  await notice(user).waitFor({ state: "detached" });
  // Where the progress tells why, the notice says it. An ordinary user: the helper changes no
  // other account's files for them, so no Set Up.
  const reasons = { skippedCount: 15, compressedCount: 1, skippedReasons: { cantPreserveOwner: 12, notPermitted: 3 } };
  await runPath(user, "/home/ann/Shared1", { ...reasons, administrator: false });
  await notice(user).getByText("can be changed only by an administrator").waitFor();
  assert.equal(
    await text(user),
    "15 files were left as they are: 12 because they belong to other accounts; 3 because your account cannot change them. Files that belong to other accounts can be changed only by an administrator, through the Vortle helper.",
  );
  assert.equal(await notice(user).getByRole("button").count(), 0);
  // An administrator whose helper is not running is offered it.
  await runPath(user, "/home/ann/Shared2", { ...reasons, administrator: true });
  await notice(user).getByRole("button", { name: "Set Up" }).waitFor();
  assert.match(await text(user), /The Vortle helper is not running: once it runs, it changes files that belong to other accounts for you, as an administrator\. Set Up$/);
  // While the helper runs, nothing is said about it.
  await setReply(user, "helper_state", "enabled");
  const asked = (await calls(user, "helper_state")).length;
  await runPath(user, "/home/ann/Shared3", { ...reasons, administrator: true });
  await waitForCall(user, "helper_state", asked + 1);
  await sleep(200);
  assert.doesNotMatch(await text(user), /helper/);
  assert.equal(await notice(user).getByRole("button").count(), 0);
  await setReply(user, "helper_state", "notInstalled");
  await runPath(user, "/home/ann/Music", { skippedCount: 2, compressedCount: 0, skippedReasons: { inUse: 2 } });
  await notice(user).getByText("2 files were left as they are: another program was using them.").waitFor();
  assert.equal(await notice(user).getByRole("button").count(), 0);
  await closePage(user);

  // Root changes every file itself: no helper before the run, and no helper after it.
  const root = await openCompress(browser, port, { replies: { helper_state: "notInstalled", is_admin: true } });
  await waitForCall(root, "is_admin");
  await runPath(root, "/Applications/Big.app", { skippedCount: 1, compressedCount: 4 });
  await notice(root).getByText("1 file was left as it is: Vortle leaves a file alone when another program is using it").waitFor();
  assert.equal(await notice(root).getByRole("button").count(), 0);
  assert.equal(await root.getByText(/need the Vortle helper|extra permissions/).count(), 0);
  await closePage(root);

  // Where the progress says the helper was missing, its banner tells it, once.
  const failed = await openCompress(browser, port, { replies: { helper_state: "notInstalled" } });
  await pick(failed, ["/Applications/Safari.app"]);
  await queued(failed, "/Applications/Safari.app");
  await failed.getByText("Some of these items need the Vortle helper.").waitFor();
  await failed.getByRole("button", { name: "Shrink", exact: true }).first().dispatchEvent("click");
  await waitForCall(failed, "process_paths");
  await emit(failed, "progress-update", { sudoFailed: true });
  await emit(failed, "progress-update", { phase: "done", percentage: 100, bytesDone: 10, bytesTotal: 10, skippedCount: 8, skippedMB: 2 });
  await settle(failed, "process_paths", {});
  await failed.getByText("of files were skipped because they need").waitFor();
  await sleep(200);
  assert.equal(await notice(failed).count(), 0);
  assert.deepEqual([...failed.pageErrors], []);
});

test("texts: re-encoding photos as JPEG says it is permanent; the space wait gives the file's own need, and says waiting won't help only when the disk can never hold it", async ({ browser, port }) => {
  const page = await openCompress(browser, port, { storage: { vortle_eula_agreed: "true", vl_outputFormat: "jpeg" } });
  const photos = page.getByRole("radiogroup", { name: "Photos" });
  await photos.getByRole("radio", { name: "JPEG", exact: true }).click();
  assert.match(await page.getByTestId("photo-note").innerText(), /permanent: the original files are replaced/);
  await photos.getByRole("radio", { name: "JPEG XL" }).click();
  assert.equal(await page.getByTestId("photo-note").innerText(), "Convert photos to JPEG XL. Convert back into your originals anytime.");
  await photos.getByRole("radio", { name: "Off" }).click();
  assert.equal(await page.getByTestId("photo-note").count(), 0);

  await pick(page, ["/mnt/small/big.iso"]);
  await queued(page, "/mnt/small/big.iso");
  await page.getByRole("button", { name: "Shrink", exact: true }).first().dispatchEvent("click");
  await waitForCall(page, "process_paths");
  // A file of 300 MB on a 50 MB disk: no freed space ever makes it fit.
  const MiB = 1048576;
  const wait = { phase: "waitingForSpace", percentage: 10, bytesDone: 10, bytesTotal: 100, spaceNeededBytes: 256 * MiB + 300e6, spaceFreeBytes: 1e6 };
  await emit(page, "progress-update", { ...wait, spaceTotalBytes: 48 * MiB });
  const banner = page.getByTestId("disk-full");
  await banner.getByText("the next file needs 300 MB, more than this whole disk holds (50.3 MB), so waiting won't help").waitFor();
  assert.match(await banner.innerText(), /The run still tries it again by itself at least once a minute until you stop it\./);
  await sleep(200);
  // A 0.6 MB file on a 64 MB disk: the reserve is no part of the file's need, and freeing space helps.
  await emit(page, "progress-update", { ...wait, spaceNeededBytes: 256 * MiB + 600_000, spaceFreeBytes: 41_900_000, spaceTotalBytes: 64 * MiB });
  await banner.getByText("The next file needs 600 KB; the run waits for 269 MB free").waitFor();
  assert.doesNotMatch(await banner.innerText(), /won't help/);
  await sleep(200);
  // The backend's own words are shown as they come.
  const given = "Waiting for space: the next file needs 600 KB; the run waits for 269 MB free and tries again by itself.";
  await emit(page, "progress-update", { ...wait, spaceTotalBytes: 64 * MiB, spaceWaitText: given });
  await banner.getByText(given, { exact: true }).waitFor();
  assert.doesNotMatch(await banner.innerText(), /free now/);
});

test("a run with failures names them: how many, the first with their reasons, no plain DONE, and no failure counted as processed", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  const failures = Array.from({ length: 7 }, (_, i) => ({ path: `/home/ann/Work/f${i}.log`, reason: "gone or changed" }));
  await runPath(page, "/home/ann/Work", { compressedCount: 100, failedCount: 599, totalFiles: 699, processedMB: 535, savingsMB: 107, failures });
  const notice = page.getByTestId("failed-notice");
  await notice.waitFor();
  const t = (await notice.innerText()).replace(/\s+/g, " ").trim();
  assert.match(t, /^599 files failed and were not shrunk: \/home\/ann\/Work\/f0\.log: gone or changed/);
  assert.equal(await notice.locator("li").count(), 5);
  assert.match(t, /…and 594 more\.$/);
  const row = page.locator(".queue-row[data-path='/home/ann/Work']");
  assert.equal(await row.locator(".status-badge").innerText(), "PARTLY DONE");
  assert.match(await row.locator(".sub").innerText(), /^Saved 112\.2 MB \(20%\) · 599 files failed$/);
  assert.equal(await page.getByTestId("files-processed").innerText(), "100");
  assert.equal(await page.getByTestId("files-failed").innerText(), "599 failed");
  await page.screenshot({ path: join(ensureArtifacts(), "compress-failures.png") });

  // A folder the walk could not read, as an ordinary user's 0700 folder of root's, and a path the
  // backend refused whole: both named, neither DONE.
  // The progress names it twice, as a text of the walk and as a failure: it is listed once.
  await runPath(page, "/srv/locked", {
    compressedCount: 0,
    failedCount: 1,
    totalFiles: 1,
    readErrors: ["Could not read /srv/locked: Permission denied"],
    failures: [{ path: "/srv/locked", reason: "Permission denied" }],
  });
  await notice.getByText("/srv/locked: Permission denied").waitFor();
  assert.equal(await notice.locator("li").count(), 1);
  const locked = page.locator(".queue-row[data-path='/srv/locked']");
  assert.equal(await locked.locator(".status-badge").innerText(), "FAILED");
  assert.equal(await locked.locator(".sub").innerText(), "Permission denied");
  assert.doesNotMatch(await notice.innerText(), /599/, "the notice tells the last run only");

  await pick(page, ["/home/ann/typo"]);
  await queued(page, "/home/ann/typo");
  const n = (await calls(page, "process_paths")).length;
  await page.getByRole("button", { name: "Shrink More" }).first().dispatchEvent("click");
  await waitForCall(page, "process_paths", n + 1);
  await settle(page, "process_paths", "No such file or directory", true);
  await notice.getByText("1 item could not be shrunk at all:").waitFor();
  assert.match(await notice.innerText(), /\/home\/ann\/typo: No such file or directory/);
  assert.equal(await page.locator(".queue-row[data-path='/home/ann/typo'] .sub").innerText(), "No such file or directory");
  // A run with no failure says none.
  await runPath(page, "/home/ann/Fine", { compressedCount: 3 });
  await notice.waitFor({ state: "detached" });
  assert.equal(await page.locator(".queue-row[data-path='/home/ann/Fine'] .status-badge").innerText(), "DONE");
});

test("a root that is no file or folder is said to be one, queued and after its run, never DONE with 0 files", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await pick(page, ["/dev/fifo"]);
  const call = await waitForCall(page, "measure_paths");
  await push(page, call.args.onMeasured.__channel__, { path: "/dev/fifo", bytes: 0, files: 0, status: "skipped", message: "Not a file or folder." });
  await settle(page, "measure_paths", null);
  const row = page.locator(".queue-row[data-path='/dev/fifo']");
  await row.getByText("Not a file or folder.").waitFor();
  assert.doesNotMatch(await row.innerText(), /0 files/);
  await page.getByRole("button", { name: "Shrink", exact: true }).first().dispatchEvent("click");
  await waitForCall(page, "process_paths");
  await emit(page, "progress-update", { phase: "done", percentage: 100, bytesDone: 0, bytesTotal: 0, totalFiles: 0, compressedCount: 0, skippedCount: 0, failedCount: 0 });
  await settle(page, "process_paths", {});
  await row.locator(".status-badge", { hasText: "SKIPPED" }).waitFor();
  assert.equal(await row.locator(".sub").innerText(), "Not a file or folder.");
  // A run that counts such a root as failed names it with its reason.
  await runPath(page, "/dev/sda", { compressedCount: 0, failedCount: 1, totalFiles: 1, failures: [{ path: "/dev/sda", reason: "Not a file or folder." }] });
  const sda = page.locator(".queue-row[data-path='/dev/sda']");
  await sda.locator(".status-badge", { hasText: "FAILED" }).waitFor();
  assert.equal(await sda.locator(".sub").innerText(), "Not a file or folder.");
  assert.match(await page.getByTestId("failed-notice").innerText(), /\/dev\/sda: Not a file or folder\./);
});

test("a drop that reaches only the shell is queued after a second, on both drop screens, and not before", async ({ browser, port }) => {
  for (const tab of ["compress", "decompress"]) {
    const page = await openCompress(browser, port, { tab });
    await page.clock.install();
    await pauseClock(page, 1000);
    // The page saw the drag begin, never its drop.
    await page.evaluate(() =>
      document.querySelector(".queue-panel").dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true })),
    );
    await page.getByTestId("drop-overlay").waitFor();
    await emit(page, "drag-drop", { paths: ["/home/ann/first", "/home/ann/second"] });
    await page.clock.runFor(900);
    assert.equal(await page.locator(".queue-row").count(), 0, "a page drop may still claim it");
    await page.clock.runFor(150);
    await queued(page, "/home/ann/second");
    assert.deepEqual(await page.locator(".queue-row").evaluateAll((els) => els.map((e) => e.dataset.path)), ["/home/ann/first", "/home/ann/second"]);
    await page.getByTestId("drop-overlay").waitFor({ state: "detached" });
    // A drop the page saw is queued once, however long after.
    await emit(page, "drag-drop", { paths: ["/home/ann/third"] });
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["x"], "third"));
      document.querySelector(".compress-layout").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: dt }));
    });
    await queued(page, "/home/ann/third");
    await page.clock.runFor(2000);
    assert.equal(await page.locator(".queue-row").count(), 3);
    assert.deepEqual(page.pageErrors, []);
    await closePage(page);
  }
});

test("the remaining time shows only once the bytes move: a long walk first gives no estimate", async ({ browser, port }) => {
  const page = await openCompress(browser, port);
  await page.clock.install();
  await pick(page, ["/home/ann/Big"]);
  await waitForCall(page, "measure_paths");
  await measure(page, [["/home/ann/Big", 4_000_000, 40]]);
  await page.getByText("4 MB · 40 files").waitFor();
  await page.getByRole("button", { name: "Shrink", exact: true }).click();
  await waitForCall(page, "process_paths");
  await pauseClock(page, 100);
  const status = () => page.locator("[data-testid=run-status]").innerText();
  const total = 4_000_000;
  // A 40 s walk moves no bytes.
  for (let t = 0; t < 40; t++) {
    await emit(page, "progress-update", { phase: "processing", percentage: 0, bytesDone: 0, bytesTotal: total });
    await page.clock.runFor(1000);
  }
  // Then 100 KB a second: 36 s left once three seconds of it are seen.
  for (let s = 1; s <= 4; s++) {
    await emit(page, "progress-update", { phase: "processing", percentage: s, bytesDone: s * 100_000, bytesTotal: total });
    await page.clock.runFor(1000);
    if (s < 3) assert.doesNotMatch(await status(), /left/);
  }
  await page.clock.resume();
  await page.locator("[data-testid=run-status]", { hasText: "left" }).waitFor();
  assert.equal(await status(), "10% · under a minute left");
});
