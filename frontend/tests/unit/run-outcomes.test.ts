import { describe, expect, it } from "vitest";
import { etaStep, type MeasureEntry, type Progress, type QueueItem } from "../../src/queue";
import { helperAdvice, runAdministrator, spaceWaitText } from "../../src/screens/compress/figures";
import { failuresLead, failuresNotListed, rowOutcome, runFailures } from "../../src/screens/compress/outcomes";

const item = (status: QueueItem["status"], pd: Progress | null, extra: Partial<QueueItem> = {}): QueueItem => ({
  id: Math.random().toString(36),
  path: "/home/ann/Shared",
  mode: "compress",
  status,
  run: 2,
  progressData: pd,
  ...extra,
});
const measured = (status: string, message?: string): MeasureEntry => ({ state: "done", path: "/p", bytes: 0, files: 0, status, message });

describe("failures of a run", () => {
  it("counts the failed files of that run's finished items, lists what the walk could not read and the files with why, and the items refused whole", () => {
    const q = [
      // The named failures hold the unread folder too: the walk's text is not said again.
      item("done", {
        failedCount: 2,
        readErrors: ["Could not read /home/ann/Shared/root-only: Permission denied"],
        failures: [{ path: "/home/ann/Shared/root-only", reason: "Permission denied" }, { path: 3 }, null],
      }),
      item("done", { failedCount: 1, readErrors: ["Could not read /home/ann/Shared/gone.txt: gone or changed", 7, ""] }),
      item("failed", null, { path: "/typo", error: "No such file or directory" }),
      item("done", { failedCount: 5 }, { run: 1 }),
      item("processing", { failedCount: 9 }),
      item("stopped", { failedCount: "2" as unknown as number }),
    ];
    const f = runFailures(q, 2);
    expect(f).toEqual({
      files: 3,
      items: 1,
      lines: [
        "/home/ann/Shared/root-only: Permission denied",
        "Could not read /home/ann/Shared/gone.txt: gone or changed",
        "/typo: No such file or directory",
      ],
    });
    expect(failuresLead(f, false)).toBe("3 files failed and were not shrunk, and 1 item could not be shrunk at all:");
    // Three files and an item counted, three lines shown: one more than listed.
    expect(failuresNotListed(f, 3)).toBe(1);
  });

  it.each([
    [{ files: 0, items: 0, lines: [] }, false, null],
    [{ files: 1, items: 0, lines: [] }, true, "1 file failed and was not restored."],
    [{ files: 599, items: 0, lines: ["/x: gone or changed"] }, false, "599 files failed and were not shrunk:"],
    [{ files: 0, items: 2, lines: ["/a", "/b"] }, false, "2 items could not be shrunk at all:"],
  ])("lead of %j (restore %s)", (f, restore, lead) => expect(failuresLead(f, restore)).toBe(lead));
});

describe("a row's badge", () => {
  const counts = (c: Partial<Progress>): Progress => ({ compressedCount: 0, skippedCount: 0, alreadyCompressedCount: 0, failedCount: 0, ...c });
  it.each([
    ["all done", item("done", counts({ compressedCount: 4 })), undefined, { badge: "DONE", tone: "done", note: null }],
    ["some failed", item("done", counts({ compressedCount: 4, failedCount: 599 })), undefined, { badge: "PARTLY DONE", tone: "partial", note: "599 files failed" }],
    ["only failures", item("done", counts({ failedCount: 1 })), undefined, { badge: "FAILED", tone: "failed", note: "1 file failed" }],
    [
      "the root itself unread",
      item("done", counts({ failedCount: 1, readErrors: ["Could not read /home/ann/Shared: Permission denied"] })),
      undefined,
      { badge: "FAILED", tone: "failed", note: "Permission denied" },
    ],
    [
      "the root itself failed",
      item("done", counts({ failedCount: 1, failures: [{ path: "/home/ann/Shared", reason: "Not a file or folder." }] })),
      undefined,
      { badge: "FAILED", tone: "failed", note: "Not a file or folder." },
    ],
    ["a device, by its measure", item("done", counts({})), measured("skipped", "Not a file or folder."), { badge: "SKIPPED", tone: "skipped", note: "Not a file or folder." }],
    ["a skipped root without a message", item("done", counts({})), measured("skipped"), { badge: "SKIPPED", tone: "skipped", note: "Not a file or folder Vortle can change." }],
    ["a skipped measure but files done", item("done", counts({ compressedCount: 1 })), measured("skipped"), { badge: "DONE", tone: "done", note: null }],
    ["refused whole", item("failed", null, { error: "No such file or directory" }), undefined, { badge: "FAILED", tone: "failed", note: "No such file or directory" }],
    ["stopped", item("stopped", counts({ failedCount: 3 })), undefined, { badge: "STOPPED", tone: "stopped", note: null }],
  ])("%s", (_name, it_, m, outcome) => expect(rowOutcome(it_, m, 40)).toEqual(outcome));
});

describe("the disk-full banner", () => {
  const MiB = 1048576;
  it.each([
    // A 0.6 MB file on a 64 MB volume: the reserve is not the file's need, and waiting helps.
    [
      { spaceNeededBytes: 256 * MiB + 600_000, spaceFreeBytes: 41_900_000, spaceTotalBytes: 64 * MiB },
      "Not enough free space. The next file needs 600 KB; the run waits for 269 MB free, to keep room to spare. It tries again by itself at least once a minute until space is freed or you stop it.",
    ],
    // The file alone is bigger than the whole volume.
    [
      { spaceNeededBytes: 256 * MiB + 300e6, spaceFreeBytes: 1e6, spaceTotalBytes: 48 * MiB },
      "Not enough free space, and there never will be: the next file needs 300 MB, more than this whole disk holds (50.3 MB), so waiting won't help. The run still tries it again by itself at least once a minute until you stop it.",
    ],
    // The file's own need as the backend tells it, and no size of the volume.
    [
      { spaceNeededBytes: 1.3e9, spaceFileNeedBytes: 1e9, spaceFreeBytes: 52_428_800 },
      "Not enough free space. The next file needs 1 GB; the run waits for 1.3 GB free, to keep room to spare. It tries again by itself at least once a minute until space is freed or you stop it.",
    ],
  ])("%j", (p, text) => expect(spaceWaitText(p as Progress).text).toBe(text));

  it("shows the free space apart, and the backend's own text as given", () => {
    expect(spaceWaitText({ spaceNeededBytes: 300 * MiB, spaceFreeBytes: 52_428_800 }).freeNow).toBe("52.4 MB free now.");
    expect(spaceWaitText({ spaceNeededBytes: 300 * MiB, spaceWaitText: " Waiting for 1 GB. " })).toEqual({ text: "Waiting for 1 GB.", freeNow: null });
  });
});

describe("the helper's advice after skipped files", () => {
  const others = { cantPreserveOwner: 12 };
  it.each([
    ["running", { helper: "enabled", administrator: true }, null],
    ["state not read", { helper: null, administrator: true }, null],
    ["root", { helper: "notInstalled", administrator: true, root: true }, null],
    ["files in use only", { helper: "notInstalled", administrator: true, reasons: { inUse: 2 } }, null],
    ["an ordinary user", { helper: "notInstalled", administrator: false }, { text: "Files that belong to other accounts can be changed only by an administrator, through the Vortle helper.", setUp: false }],
    ["an administrator", { helper: "notAnswering", administrator: true }, { text: "The Vortle helper is not running: once it runs, it changes files that belong to other accounts for you, as an administrator.", setUp: true }],
    ["not told who", { helper: "notInstalled", administrator: null }, { text: "The Vortle helper can change files that belong to other accounts, for administrators only.", setUp: true }],
  ])("%s", (_name, a, advice) =>
    expect(helperAdvice({ reasons: others, root: false, ...a } as Parameters<typeof helperAdvice>[0])).toEqual(advice),
  );

  it("reads whether the account is an administrator from that run's finished items", () => {
    const q = [item("done", { administrator: true }, { run: 1 }), item("processing", { administrator: true }), item("done", { administrator: false })];
    expect(runAdministrator(q, 2)).toBe(false);
    expect(runAdministrator(q, 3)).toBeNull();
  });
});

describe("the remaining time", () => {
  const feed = (points: Array<[number, number]>, total: number) => {
    let samples: Parameters<typeof etaStep>[0] = [];
    const out: Array<number | null> = [];
    for (const [t, b] of points) {
      const s = etaStep(samples, t, b, total);
      samples = s.samples;
      out.push(s.seconds);
    }
    return out;
  };

  it("counts no time before the bytes move, and takes no single jump for a rate", () => {
    // A 40 s walk moves nothing; then 100 bytes a second.
    const walk: Array<[number, number]> = Array.from({ length: 161 }, (_, i) => [i * 250, 0]);
    const work: Array<[number, number]> = [40250, 41000, 42000, 43000, 44000].map((t) => [t, (t - 40000) / 10]);
    const seconds = feed([...walk, ...work], 4000);
    // Nothing until 3 s of moving bytes; then the rate of the work alone (3,700 bytes at 100 a second).
    expect(seconds.slice(0, -2).every((s) => s === null)).toBe(true);
    expect(seconds.at(-2)).toBeCloseTo(37, 5);
    expect(seconds.at(-1)).toBeCloseTo(36, 5);
    // One jump followed by nothing is no rate however long it stands.
    expect(feed([[0, 0], [500, 1000], [4000, 1000], [8000, 1000]], 4000)).toEqual([null, null, null, null]);
  });
});
