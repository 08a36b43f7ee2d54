import { describe, expect, it, vi } from "vitest";
import { createBridge, detectPlatform, type VortleShell } from "../../src/bridge";

function fakeShell() {
  const listeners = new Map<string, Array<(e: { event: string; payload: unknown }) => void>>();
  const pendingListens: Array<() => void> = [];
  let holdListens = false;
  let nextId = 1;
  const shell: VortleShell & { emit: (ev: string, payload: unknown) => void } = {
    invoke: vi.fn((_cmd: string, _args?: Record<string, unknown>) => Promise.resolve(null)),
    Channel: class {
      onmessage: ((r: unknown) => void) | null = null;
      readonly id = nextId++;
    },
    listen(event, handler) {
      return new Promise((resolve) => {
        const done = () => {
          listeners.set(event, [...(listeners.get(event) ?? []), handler]);
          resolve(() =>
            listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler)),
          );
        };
        if (holdListens && event !== "drag-drop") pendingListens.push(done);
        else done();
      });
    },
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, payload });
    },
  };
  return {
    shell,
    hold: (v: boolean) => (holdListens = v),
    release: () => pendingListens.splice(0).forEach((f) => f()),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("bridge", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "darwin"],
    ["Mozilla/5.0 (Windows NT 10.0)", "win32"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    [undefined, "linux"],
  ])("platform of %j is %s", (ua, platform) => expect(detectPlatform(ua)).toBe(platform));

  it("maps dropped files to the shell's paths in order and never to a bare name", async () => {
    const { shell } = fakeShell();
    const b = createBridge(() => shell, "X11");
    await flush();
    shell.emit("drag-drop", { paths: ["/a", "/b"] });
    expect(b.getPathForFile({ name: "own", path: "/own/path" })).toBe("/own/path");
    expect(b.getPathForFile({ name: "a" })).toBe("/a");
    shell.emit("drag-drop", { paths: ["/c", "/d"] });
    expect(b.getPathForFile({ name: "c" })).toBe("/c");
    expect(b.getPathForFile({ name: "d" })).toBe("/d");
    expect(b.getPathForFile({ name: "third" })).toBeNull();
    expect(b.getPathForFile({ name: "rel", path: "relative/x" })).toBeNull();
    shell.emit("drag-drop", { paths: ["not-absolute"] });
    expect(b.getPathForFile({ name: "not-absolute" })).toBeNull();
  });

  it("hands a drop without file objects the shell's untaken paths, only those of a recent drop, once", async () => {
    const { shell } = fakeShell();
    const b = createBridge(() => shell, "X11");
    await flush();
    const before = performance.now();
    shell.emit("drag-drop", { paths: ["/a", "rel", "/b", "/c"] });
    // A drop older than the page's window belongs to some earlier drop.
    expect(b.takeDropPaths(performance.now() + 1)).toEqual([]);
    expect(b.getPathForFile({ name: "a" })).toBe("/a");
    expect(b.takeDropPaths(before)).toEqual(["/b", "/c"]);
    expect(b.takeDropPaths(before)).toEqual([]);
    expect(b.getPathForFile({ name: "x" })).toBeNull();
    shell.emit("drag-drop", { paths: ["/d"] });
    expect(b.takeDropPaths(before)).toEqual(["/d"]);
  });

  it("hands a shell drop that no page drop claimed within a second to the drop screen, once, and never a claimed one", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "performance"] });
    try {
      const { shell } = fakeShell();
      const b = createBridge(() => shell, "X11");
      await vi.advanceTimersByTimeAsync(0);
      const got: string[][] = [];
      const stop = b.onUnclaimedDrop((paths) => got.push(paths));
      // No page drop: after a second the untaken absolute paths go to the screen.
      shell.emit("drag-drop", { paths: ["/a", "rel", "/b"] });
      expect(b.getPathForFile({ name: "a" })).toBe("/a");
      await vi.advanceTimersByTimeAsync(999);
      expect(got).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(got).toEqual([["/b"]]);
      expect(b.takeDropPaths(-Infinity)).toEqual([]);
      // A page drop just before the shell's, or after it, claims it even when it took no path.
      b.notePageDrop();
      await vi.advanceTimersByTimeAsync(500);
      shell.emit("drag-drop", { paths: ["/c"] });
      await vi.advanceTimersByTimeAsync(300);
      shell.emit("drag-drop", { paths: ["/d"] });
      await vi.advanceTimersByTimeAsync(200);
      b.notePageDrop();
      // That page drop claimed "/d" alone: the next shell drop, a moment later, is unclaimed.
      await vi.advanceTimersByTimeAsync(100);
      shell.emit("drag-drop", { paths: ["/f"] });
      await vi.advanceTimersByTimeAsync(2000);
      expect(got).toEqual([["/b"], ["/f"]]);
      // Without a drop screen nothing is taken.
      stop();
      shell.emit("drag-drop", { paths: ["/e"] });
      await vi.advanceTimersByTimeAsync(1500);
      expect(got).toEqual([["/b"], ["/f"]]);
      expect(b.takeDropPaths(-Infinity)).toEqual(["/e"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends each streaming call its own channels", async () => {
    const { shell } = fakeShell();
    const b = createBridge(() => shell, "X11");
    const onScan = vi.fn();
    const onEstimate = vi.fn();
    b.startScan("scan-1", ["/"], [3, 7, 9], false, onScan, onEstimate);
    const args = (shell.invoke as ReturnType<typeof vi.fn>).mock.calls[0][1];
    expect(Object.keys(args)).toEqual(["scanId", "paths", "levels", "recompress", "onScan", "onEstimate"]);
    expect(args.onScan).not.toBe(args.onEstimate);
    args.onScan.onmessage({ kind: "progress" });
    expect(onScan).toHaveBeenCalledTimes(1);
    expect(onEstimate).not.toHaveBeenCalled();
  });

  it("ends a progress subscription whose answer arrives after the removal", async () => {
    const fake = fakeShell();
    const b = createBridge(() => fake.shell, "X11");
    await flush();
    const early = vi.fn();
    fake.hold(true);
    b.onProgress(early);
    b.removeProgressListeners();
    fake.release();
    await flush();
    fake.hold(false);
    const late = vi.fn();
    b.onProgress(late);
    await flush();
    fake.shell.emit("progress-update", { phase: "processing" });
    expect(early).not.toHaveBeenCalled();
    expect(late).toHaveBeenCalledWith({ phase: "processing" });
  });

  it("passes a command's rejection text through", async () => {
    const { shell } = fakeShell();
    (shell.invoke as ReturnType<typeof vi.fn>).mockImplementationOnce(() => Promise.reject("Command x not found"));
    const b = createBridge(() => shell, "X11");
    await expect(b.getAppVersion()).rejects.toBe("Command x not found");
  });
});
