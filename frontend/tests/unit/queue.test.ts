import { describe, expect, it } from "vitest";
import {
  addPaths,
  etaStep,
  overallProgress,
  savedText,
  visibleRows,
  type MeasureEntry,
  type QueueItem,
} from "../../src/queue";
import { isSendablePath } from "../../src/screens/compress/useQueueRun";

const item = (path: string, status: QueueItem["status"], extra: Partial<QueueItem> = {}): QueueItem => ({
  id: path + status,
  path,
  mode: "compress",
  status,
  progressData: null,
  ...extra,
});
const measured = (bytes: number): MeasureEntry => ({ state: "done", path: "", bytes, files: 1, status: "complete" });

describe("queue", () => {
  it("adds each path once while it is pending, and again once its item is finished", () => {
    let q = addPaths([], ["/a", "/a", "/b"], "compress");
    expect(q.map((i) => i.path)).toEqual(["/a", "/b"]);
    expect(addPaths(q, ["/a"], "compress")).toBe(q);
    q = q.map((i) => (i.path === "/a" ? { ...i, status: "done" } : i));
    q = addPaths(q, ["/a"], "restore");
    expect(q.map((i) => [i.path, i.status, i.mode])).toEqual([
      ["/a", "done", "compress"],
      ["/b", "pending", "compress"],
      ["/a", "pending", "restore"],
    ]);
    expect(new Set(q.map((i) => i.id)).size).toBe(3);
  });

  it("sums the run's progress and leaves the total open while a size is unknown", () => {
    const q = [
      item("/old", "done", { run: 1, progressData: { bytesTotal: 999 } }),
      item("/a", "done", { run: 2, progressData: { bytesTotal: 100 } }),
      item("/b", "processing", { run: 2, progressData: { bytesDone: 80, bytesTotal: 50 } }),
      item("/c", "pending"),
    ];
    const m = new Map([["/c", measured(50)]]);
    expect(overallProgress(q, m, true, 2)).toEqual({ count: 3, index: 2, doneBytes: 150, totalBytes: 200, fraction: 0.75 });
    expect(overallProgress(q, new Map(), true, 2)).toMatchObject({ totalBytes: null, fraction: null });
    expect(overallProgress(q, m, false, 2).count).toBe(0);
  });

  it("estimates the remaining time from samples spanning at least 3 s", () => {
    let s = etaStep([], 0, 0, 1000);
    expect(s.seconds).toBeNull();
    s = etaStep(s.samples, 2000, 100, 1000);
    expect(s.seconds).toBeNull();
    s = etaStep(s.samples, 4000, 400, 1000);
    expect(s.seconds).toBeCloseTo(6);
    // Going backwards starts over.
    expect(etaStep(s.samples, 5000, 10, 1000).samples).toEqual([{ t: 5000, b: 10 }]);
    // Samples older than 30 s are dropped while more than two remain.
    const long = etaStep([{ t: 0, b: 0 }, { t: 1000, b: 10 }, { t: 40000, b: 20 }], 41000, 30, 100);
    expect(long.samples.map((x) => x.t)).toEqual([40000, 41000]);
  });

  it("orders rows: finished newest first, then the running item, then the pending ones", () => {
    const q = [item("/1", "done"), item("/2", "failed"), item("/3", "processing"), item("/4", "pending")];
    expect(visibleRows(q, true).map((i) => i.path)).toEqual(["/2", "/1", "/3", "/4"]);
    expect(visibleRows([item("/1", "pending")], false).map((i) => i.path)).toEqual(["/1"]);
  });

  it("words an item's saving and its share", () => {
    expect(savedText({ savingsMB: -1, processedMB: 2 })).toBe("Used 1 MB (50%)");
    expect(savedText({ savingsMB: 1144.4, processedMB: 3000 })).toBe("Saved 1.2 GB (38%)");
    expect(savedText({ savingsMB: 5, processedMB: 0 })).toBe("Saved 5.2 MB");
    expect(savedText({ savingsMB: 0, processedMB: 9 })).toBeNull();
  });

  it.each([
    ["/a", true],
    ["~/Documents", true],
    ["~", true],
    ["a.txt", false],
    ["./a", false],
    ["~ann/x", false],
  ])("sends %j to the backend: %s", (p, ok) => expect(isSendablePath(p)).toBe(ok));
});
