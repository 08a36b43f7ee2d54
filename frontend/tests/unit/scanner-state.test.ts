import { describe, expect, it } from "vitest";
import {
  handOverPaths,
  initialScanner,
  newScanId,
  scannerReducer,
  type ScannerAction,
  type ScannerState,
} from "../../src/scanner-state";

const started = scannerReducer(initialScanner, {
  type: "start",
  scanId: "s1",
  kind: "quick",
  paths: ["/Applications", "~/Documents"],
});
const apply = (state: ScannerState, ...actions: ScannerAction[]) =>
  actions.reduce(scannerReducer, state);
const scan = (seq: number, kind: string, extra: object = {}, scanId = "s1") => ({
  type: "scanMessage" as const,
  record: { scanId, seq, kind, ...extra },
});
const est = (seq: number, kind: string, extra: object = {}, scanId = "s1") => ({
  type: "estimateMessage" as const,
  record: { scanId, seq, kind, ...extra },
});
const result = (extra: object = {}) => ({
  partial: false,
  totals: { files: 10, bytes: 100, privacyBlocked: 0 },
  roots: [],
  estimateSupported: true,
  ...extra,
});

describe("scan records", () => {
  it("keeps the figures of the newest record and ignores stale ones and other scans", () => {
    const s = apply(
      started,
      scan(6, "progress", { rootIndex: 1, files: 60, bytes: 600, errors: 0 }),
      scan(5, "progress", { rootIndex: 0, files: 50, bytes: 500, errors: 0 }),
      scan(6, "progress", { rootIndex: 0, files: 61, bytes: 601, errors: 0 }),
      scan(9, "progress", { rootIndex: 0, files: 90, bytes: 900, errors: 0 }, "other"),
    );
    expect(s.seq).toBe(6);
    expect(s.progress).toEqual({ rootIndex: 1, files: 60, bytes: 600, errors: 0 });
  });

  it("finishes once: later records and a rejection change nothing", () => {
    const done = apply(started, scan(1, "finished", { result: result({ partial: true }) }));
    expect(done.phase).toBe("done");
    expect(done.estimate.status).toBe("loading");
    const after = apply(
      done,
      scan(2, "progress", { rootIndex: 0, files: 1, bytes: 1, errors: 0 }),
      { type: "invokeFailed", scanId: "s1", message: "boom" },
      { type: "stopRequested", scanId: "s1" },
    );
    expect(after).toBe(done);
  });

  it("marks the estimate unsupported when the scan cannot estimate, and then ignores it", () => {
    const s = apply(
      started,
      scan(1, "finished", { result: result({ estimateSupported: false }) }),
      est(1, "done"),
      { type: "estimateFailed", scanId: "s1", message: "x" },
    );
    expect(s.estimate.status).toBe("unsupported");
  });

  it("stops only a running scan of its own id", () => {
    expect(apply(started, { type: "stopRequested", scanId: "other" }).phase).toBe("scanning");
    const stopping = apply(started, { type: "stopRequested", scanId: "s1" });
    expect(stopping.phase).toBe("stopping");
    expect(apply(stopping, { type: "invokeFailed", scanId: "s1", message: "gone" })).toMatchObject({
      phase: "failed",
      failure: "gone",
    });
  });
});

describe("estimate records", () => {
  it("collects partial, walked, level and photo records with their own numbering", () => {
    const s = apply(
      started,
      est(1, "partial", { level: 9, savedBytes: 10, eligibleBytes: 100 }),
      scan(1, "progress", { rootIndex: 0, files: 1, bytes: 1, errors: 0 }),
      est(2, "partial", { level: 9, savedBytes: 20, eligibleBytes: 200 }),
      est(2, "partial", { level: 9, savedBytes: 99, eligibleBytes: 999 }),
      est(3, "walked", { files: 4, eligibleBytes: 400 }),
      est(4, "level", { level: 9, savedBytes: 30, savedBytesStderr: 1, predictedSeconds: 2, sampleBytes: 5 }),
      est(5, "photos", { files: 1, photoBytes: 9, jxlSavedBytes: 3, jpegSavedBytes: 1, jxlSeconds: 1, jpegSeconds: [] }),
      est(6, "mystery"),
    );
    expect(s.estimate).toMatchObject({
      seq: 5,
      status: "loading",
      files: 4,
      eligibleBytes: 400,
      live: { 9: 20 },
      levels: { 9: { savedBytes: 30, savedBytesStderr: 1, predictedSeconds: 2 } },
      photos: { files: 1, jxlSavedBytes: 3, jpegSeconds: [] },
    });
    expect(s.estimate.photos).not.toHaveProperty("kind");
    expect(s.estimate.photos).not.toHaveProperty("seq");
  });

  it("retries after a stop and accepts the records that continue the numbering", () => {
    const stopped = apply(
      started,
      scan(1, "finished", { result: result() }),
      est(1, "level", { level: 9, savedBytes: 30, savedBytesStderr: 1, predictedSeconds: 2 }),
      est(2, "cancelled"),
    );
    expect(stopped.estimate.status).toBe("cancelled");
    const retried = apply(stopped, { type: "estimateRetry", scanId: "s1" });
    expect(retried.estimate).toMatchObject({ status: "loading", seq: 2, levels: {}, live: {}, photos: null });
    const filled = apply(retried, est(3, "level", { level: 9, savedBytes: 40, savedBytesStderr: 0, predictedSeconds: 1 }), est(4, "done"));
    expect(filled.estimate.status).toBe("done");
    expect(filled.estimate.levels[9].savedBytes).toBe(40);
  });

  it("refuses a retry while scanning or when the estimate did not fail", () => {
    const running = apply(started, est(1, "error", { message: "x" }));
    expect(apply(running, { type: "estimateRetry", scanId: "s1" })).toBe(running);
    const done = apply(started, scan(1, "finished", { result: result() }), est(1, "done"));
    expect(apply(done, { type: "estimateRetry", scanId: "s1" })).toBe(done);
  });
});

describe("scan ids and hand-over", () => {
  it("makes ids of the form scan-<base36 time>-<8 base36>", () => {
    expect(newScanId(1_700_000_000_000)).toMatch(/^scan-loyw3v28-[0-9a-z]{8}$/);
  });

  it("hands over the walked roots that hold data, in order", () => {
    const roots = [
      { path: "/Applications", status: "complete", bytes: 5 },
      { path: "~/Documents", status: "skipped", bytes: 5 },
      { path: "~/Downloads", status: "partial", bytes: 1 },
      { path: "~/Pictures", status: "complete", bytes: 0 },
      { path: "/x", status: "failed", bytes: 9 },
    ];
    expect(handOverPaths(result({ roots }) as never)).toEqual(["/Applications", "~/Downloads"]);
  });
});
