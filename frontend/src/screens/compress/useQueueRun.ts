// The run of a queue: one process_paths call per pending item, in queue order, with pause, stop,
// the progress events of the item being processed and the retry after the helper is set up.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { bridge, isAbsolutePath } from "../../bridge";
import { isFinalPayload, isProgressReport, type Progress, type QueueItem } from "../../queue";
import type { QueueUpdate } from "./useQueue";

const PROGRESS_INTERVAL_MS = 150;
const RETRY_DELAY_MS = 250;

/** A path the backend can take: absolute, or under the home folder, which the backend expands. */
export function isSendablePath(p: string): boolean {
  return isAbsolutePath(p) || p === "~" || p.startsWith("~/");
}

/** A rejection's message as the row shows it. */
function errorText(err: unknown): string | undefined {
  const text = typeof err === "string" ? err : err instanceof Error ? err.message : null;
  return text?.trim() ? text.trim() : undefined;
}

/** What a run sends with every item; read when the run starts, so changes apply to the next. */
export interface RunSettings {
  fileOn: boolean;
  imageOn: boolean;
  outputFormat: string;
  jxlEffort: number;
  level: number;
  reshrink: boolean;
}

const startProgress = (): Progress => ({
  phase: "scanning",
  totalMB: 0,
  processedMB: 0,
  savingsMB: 0,
  percentage: 0,
  compressedCount: 0,
  skippedCount: 0,
  skippedMB: 0,
  failedCount: 0,
  alreadyCompressedCount: 0,
  totalFiles: 0,
});

export function useQueueRun(opts: {
  queueRef: RefObject<QueueItem[]>;
  updateQueue: QueueUpdate;
  settings: RunSettings;
  onSavings: (mb: number) => void;
  onRunStart: () => void;
}) {
  const b = bridge();
  const { queueRef, updateQueue, onSavings } = opts;
  const [processing, setProcessing] = useState(false);
  const [paused, setPaused] = useState(false);
  const [helperFailure, setHelperFailure] = useState(false);
  // Read when the permissions modal closes, which may be after a later progress event set it.
  const helperFailureRef = useRef(helperFailure);
  helperFailureRef.current = helperFailure;
  const [runNumber, setRunNumber] = useState(0);
  const running = useRef(false);
  const closed = useRef(false);
  const runCounter = useRef(0);
  const processingId = useRef<string | null>(null);
  const lastAccepted = useRef(-Infinity);
  const settings = useRef(opts.settings);
  settings.current = opts.settings;
  const onRunStart = useRef(opts.onRunStart);
  onRunStart.current = opts.onRunStart;

  // Leaving the tab discards the queue: the loop of a run must not go on to its next item once
  // the aborted run answers.
  useEffect(
    () => () => {
      closed.current = true;
      running.current = false;
      processingId.current = null;
    },
    [],
  );

  // Progress events of the running item.
  useEffect(() => {
    b.onProgress((payload: Progress) => {
      if (!payload || typeof payload !== "object") return;
      if (payload.sudoFailed === true) setHelperFailure(true);
      if (!isProgressReport(payload)) return;
      const now = performance.now();
      if (!isFinalPayload(payload) && now - lastAccepted.current < PROGRESS_INTERVAL_MS) return;
      lastAccepted.current = now;
      if (typeof payload.globalSavingsMB === "number") onSavings(payload.globalSavingsMB);
      const id = processingId.current;
      if (id)
        updateQueue((q) =>
          q.map((i) => (i.id === id && i.status === "processing" ? { ...i, progressData: payload } : i)),
        );
    });
    return () => b.removeProgressListeners();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const runQueue = useCallback(async () => {
    setHelperFailure(false);
    const s = settings.current;
    // A retry timer may fire after the screen has gone.
    if (closed.current || running.current || (!s.fileOn && !s.imageOn)) return;
    running.current = true;
    const run = ++runCounter.current;
    setRunNumber(run);
    onRunStart.current();
    // The backend starts every run unpaused; a pause left from a run that ended must not show.
    setPaused(false);
    setProcessing(true);
    const options = {
      imageCompressionEnabled: s.imageOn,
      outputFormat: s.outputFormat,
      effort: s.jxlEffort,
      nativeAlgo: s.fileOn ? "automatic" : "off",
      level: s.level,
      recompress: s.reshrink,
    };
    while (running.current && runCounter.current === run) {
      const item = queueRef.current.find((i) => i.status === "pending");
      if (!item) {
        running.current = false;
        setProcessing(false);
        break;
      }
      updateQueue((q) =>
        q.map((i) => (i.id === item.id ? { ...i, status: "processing", run, progressData: startProgress() } : i)),
      );
      processingId.current = item.id;
      const finish = (status: "done" | "failed", error?: string) =>
        updateQueue((q) =>
          q.map((i) => {
            if (i.id !== item.id || i.status !== "processing" || i.run !== run) return i;
            if (status === "failed") return { ...i, status, error };
            const pd = i.progressData ?? {};
            return { ...i, status, progressData: { ...pd, phase: "done", percentage: 100, bytesDone: pd.bytesTotal } };
          }),
        );
      if (!isSendablePath(item.path)) {
        // Never hand the backend a relative path: it would resolve it against its own folder.
        const error = `Not an absolute path: ${item.path}`;
        console.error("Process error:", error);
        finish("failed", error);
      } else {
        try {
          await b.processPaths([item.path], item.mode, options);
          finish("done");
        } catch (err) {
          if (running.current && runCounter.current === run) console.error("Process error:", err);
          finish("failed", errorText(err));
        }
      }
      if (processingId.current === item.id) processingId.current = null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const togglePause = () => {
    const next = !paused;
    setPaused(next);
    b.togglePause(next).catch(() => {});
  };

  const stop = () => {
    running.current = false;
    processingId.current = null;
    setProcessing(false);
    setPaused(false);
    b.togglePause(false)
      .catch(() => {})
      .finally(() => b.abortProcess().catch(() => {}));
    updateQueue((q) =>
      q.filter((i) => i.status !== "pending").map((i) => (i.status === "processing" ? { ...i, status: "stopped" } : i)),
    );
  };

  /** After the helper was set up: when a run failed for want of it, every item runs again. */
  const retryIfHelperFailed = () => {
    if (!helperFailureRef.current) return;
    b.abortProcess().catch(() => {});
    running.current = false;
    processingId.current = null;
    setProcessing(false);
    updateQueue((q) => q.map((i) => ({ ...i, status: "pending", progressData: null, run: undefined, error: undefined })));
    setHelperFailure(false);
    setPaused(false);
    window.setTimeout(() => void runQueue(), RETRY_DELAY_MS);
  };

  return { processing, paused, helperFailure, runNumber, runQueue, togglePause, stop, retryIfHelperFailed };
}
