import { describe, expect, it, vi } from "vitest";
import {
  applyEstimateEvent,
  CachedScanEstimate,
  EstimateChain,
  estimateKey,
  IDLE_ESTIMATE,
  LOADING_ESTIMATE,
  photoFigures,
} from "../../src/estimates";

const photos = {
  files: 2,
  photoBytes: 1000,
  jxlSavedBytes: 300,
  jpegSavedBytes: 100,
  jxlSeconds: 4,
  jpegSeconds: [
    { level: 3, seconds: 1 },
    { level: 9, seconds: 2 },
  ],
};

describe("applyEstimateEvent", () => {
  it("builds the state from a stream and ignores partial records", () => {
    const s = [
      { kind: "partial", level: 9, savedBytes: 1, eligibleBytes: 2 },
      { kind: "walked", files: 3, eligibleBytes: 30 },
      { kind: "level", level: 7, savedBytes: 5, savedBytesStderr: 1, predictedSeconds: null, sampleBytes: 9 },
      { kind: "photos", ...photos },
      { kind: "done" },
    ].reduce(applyEstimateEvent, LOADING_ESTIMATE);
    expect(s).toEqual({
      status: "done",
      files: 3,
      eligibleBytes: 30,
      levels: { 7: { savedBytes: 5, savedBytesStderr: 1, predictedSeconds: null } },
      photos,
    });
  });

  it("turns only a loading state done on cancel, and an error into status error", () => {
    expect(applyEstimateEvent(LOADING_ESTIMATE, { kind: "cancelled" }).status).toBe("done");
    expect(applyEstimateEvent(IDLE_ESTIMATE, { kind: "cancelled" }).status).toBe("idle");
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(applyEstimateEvent(LOADING_ESTIMATE, { kind: "error", message: "m" }).status).toBe("error");
    expect(spy).toHaveBeenCalledWith("Estimate failed:", "m");
    spy.mockRestore();
  });
});

describe("keys and photo figures", () => {
  it("gives the same key for the same paths in another order", () => {
    expect(estimateKey(["/b", "/a"], [3, 7, 9], false)).toBe(estimateKey(["/a", "/b"], [3, 7, 9], false));
    expect(estimateKey(["/a"], [3, 7, 9], false)).toBe('[["/a"],[3,7,9],false]');
    expect(estimateKey(["/a"], [3, 7, 9], true)).not.toBe(estimateKey(["/a"], [3, 7, 9], false));
  });

  it("picks the format's figures and the level's jpeg time", () => {
    expect(photoFigures(photos, "jxl", 9)).toEqual({ savedBytes: 300, seconds: 4 });
    expect(photoFigures(photos, "jpeg", 9)).toEqual({ savedBytes: 100, seconds: 2 });
    expect(photoFigures(photos, "jpeg", 7)).toEqual({ savedBytes: 100, seconds: 0 });
    expect(photoFigures({ ...photos, files: 0 }, "jxl", 9)).toBeNull();
    expect(photoFigures(undefined, "jxl", 9)).toBeNull();
  });
});

describe("CachedScanEstimate", () => {
  it("follows its scan's records while loading and empties on error, aborting only a loading scan", () => {
    const abortScan = vi.fn(() => Promise.resolve());
    const cache = new CachedScanEstimate(abortScan);
    const seen: unknown[] = [];
    cache.subscribe((v) => seen.push(v));
    cache.publish("s1", ["/b", "/a"], [3, 7, 9], false, LOADING_ESTIMATE);
    expect(cache.value?.key).toBe(estimateKey(["/a", "/b"], [3, 7, 9], false));
    cache.update("other", { kind: "done" });
    cache.update("s1", { kind: "level", level: 9, savedBytes: 7, savedBytesStderr: 0, predictedSeconds: 1 });
    expect(cache.value?.state.levels[9].savedBytes).toBe(7);
    expect(cache.isLoading()).toBe(true);
    cache.update("s1", { kind: "cancelled" });
    expect(cache.value).toBeNull();
    expect(seen.length).toBe(3);

    cache.publish("s2", ["/a"], [3, 7, 9], false, { ...LOADING_ESTIMATE, status: "done" });
    cache.drop();
    expect(abortScan).not.toHaveBeenCalled();
    cache.publish("s3", ["/a"], [3, 7, 9], false, LOADING_ESTIMATE);
    cache.drop();
    expect(abortScan).toHaveBeenCalledTimes(1);
  });
});

describe("EstimateChain", () => {
  it("waits for an abort's answer before the next start, and goes on after a failure", async () => {
    const chain = new EstimateChain();
    const log: string[] = [];
    let answerAbort!: () => void;
    chain.append(() => {
      log.push("start 1");
    });
    chain.append(
      () =>
        new Promise<void>((res) => {
          log.push("abort");
          answerAbort = res;
        }),
    );
    chain.append(() => Promise.reject(new Error("abort failed")));
    const last = chain.append(() => {
      log.push("start 2");
    });
    await new Promise((r) => setTimeout(r, 10));
    expect(log).toEqual(["start 1", "abort"]);
    answerAbort();
    await last;
    expect(log).toEqual(["start 1", "abort", "start 2"]);
  });
});
