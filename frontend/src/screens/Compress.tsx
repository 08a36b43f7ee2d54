import { FolderPlus, HardDriveDownload, Info, Pause, Play, Square, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { bridge, isAbsolutePath, type DroppedFile } from "../bridge";
import { FolderBanner } from "../components/ShellParts";
import { photoFigures, type LevelEstimateState } from "../estimates";
import { countNoun, formatBytes, formatCount, formatDuration, formatMB, formatShortDuration, shortenPath } from "../format";
import {
  addPaths,
  etaStep,
  isFinal,
  isFinalPayload,
  isProgressReport,
  itemPercentage,
  MAX_ROWS,
  measuredBytes,
  needsHelper,
  newMeasureId,
  overallProgress,
  queueTotals,
  savedText,
  visibleRows,
  type EtaSample,
  type MeasureEntry,
  type Progress,
  type QueueItem,
} from "../queue";
import { readLevel, writeLevel, type Level } from "../storage";
import { cachedScanEstimate, DOCK_SLOT_ID } from "../page";
import { useLevelEstimate } from "../useLevelEstimate";

interface Props {
  activeTab: "compress" | "decompress";
  platform: string;
  outputFormat: string;
  setOutputFormat: (v: string) => void;
  fileCompressionEnabled: boolean;
  setFileCompressionEnabled: (v: boolean) => void;
  imageCompressionEnabled: boolean;
  setImageCompressionEnabled: (v: boolean) => void;
  jxlEffort: number;
  pendingScannerPaths: string[];
  setPendingScannerPaths: (p: string[]) => void;
  onBusy: (busy: boolean) => void;
  onSavings: (mb: number) => void;
  requestPermissions: (cb?: () => void) => void;
  nosticky?: boolean;
}

const PROGRESS_INTERVAL_MS = 150;
const DROP_WAIT_MS = 1000;
const DROP_POLL_MS = 50;

/** A path the backend can take: absolute, or under the home folder, which the backend expands. */
export function isSendablePath(p: string): boolean {
  return isAbsolutePath(p) || p === "~" || p.startsWith("~/");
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

interface Figures {
  savedBytes: number;
  seconds: number;
}

function savingsPhrase(bytes: number): string {
  return bytes <= 0 ? "Not much to save" : `Saves about ${formatBytes(bytes)}`;
}

function ChoiceCard(props: {
  label: string;
  checked: boolean;
  disabled: boolean;
  figures: Figures | null;
  loading: boolean;
  onSelect: () => void;
}) {
  return (
    <button
      className="choice"
      role="radio"
      aria-checked={props.checked}
      disabled={props.disabled}
      onClick={props.onSelect}
    >
      <span>{props.label}</span>
      <span className="figures">
        {props.figures ? (
          <>
            <div>{formatBytes(props.figures.savedBytes)}</div>
            <div>{formatShortDuration(props.figures.seconds)}</div>
          </>
        ) : props.loading ? (
          <span className="placeholder small" data-testid="figure-placeholder" />
        ) : null}
      </span>
    </button>
  );
}

export function CompressScreen(props: Props) {
  const restore = props.activeTab === "decompress";
  const mode = restore ? "restore" : "compress";
  const b = bridge();

  const [queue, setQueueState] = useState<QueueItem[]>([]);
  const queueRef = useRef<QueueItem[]>([]);
  const updateQueue = useCallback((fn: (q: QueueItem[]) => QueueItem[]) => {
    queueRef.current = fn(queueRef.current);
    setQueueState(queueRef.current);
  }, []);

  const [measures, setMeasuresState] = useState<Map<string, MeasureEntry>>(new Map());
  const measuresRef = useRef(measures);
  const updateMeasures = useCallback((fn: (m: Map<string, MeasureEntry>) => Map<string, MeasureEntry>) => {
    measuresRef.current = fn(measuresRef.current);
    setMeasuresState(measuresRef.current);
  }, []);
  const waiting = useRef(new Map<string, Set<string>>());

  const [processing, setProcessing] = useState(false);
  const [paused, setPaused] = useState(false);
  const [helperFailure, setHelperFailure] = useState(false);
  const [helper, setHelper] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [level, setLevel] = useState<Level>(readLevel);
  const [reshrink, setReshrink] = useState(false);
  const [runNumber, setRunNumber] = useState(0);
  const [notice, setNotice] = useState<string | null>(null);
  const running = useRef(false);
  const closed = useRef(false);
  const runCounter = useRef(0);
  const processingId = useRef<string | null>(null);
  const lastAccepted = useRef(-Infinity);

  const { onBusy, onSavings } = props;
  useEffect(() => onBusy(processing), [processing, onBusy]);
  useEffect(() => () => onBusy(false), [onBusy]);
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

  const add = useCallback(
    (paths: string[]) => updateQueue((q) => addPaths(q, paths, mode)),
    [mode, updateQueue],
  );

  // Paths handed over by the Scanner (or the sample) are queued once, and never start by themselves.
  useEffect(() => {
    if (props.pendingScannerPaths.length) {
      add(props.pendingScannerPaths);
      props.setPendingScannerPaths([]);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Measuring: every distinct queued path gets one record; leaving paths cancel their measurement.
  const distinctPaths = useMemo(() => [...new Set(queue.map((i) => i.path))], [queue]);
  const pathsKey = JSON.stringify(distinctPaths);
  useEffect(() => {
    const queued = new Set(distinctPaths);
    updateMeasures((m) => {
      const next = new Map([...m].filter(([p]) => queued.has(p)));
      return next.size === m.size ? m : next;
    });
    for (const [id, set] of waiting.current) {
      if (![...set].some((p) => queued.has(p))) {
        waiting.current.delete(id);
        b.cancelMeasure(id).catch(() => {});
      }
    }
    const fresh = distinctPaths.filter((p) => !measuresRef.current.has(p));
    if (!fresh.length) return;
    const measureId = newMeasureId();
    const set = new Set(fresh);
    waiting.current.set(measureId, set);
    updateMeasures((m) => {
      const next = new Map(m);
      for (const p of fresh) next.set(p, { state: "measuring", measureId });
      return next;
    });
    const stillMeasuring = (p: string) => {
      const e = measuresRef.current.get(p);
      return e?.state === "measuring" && e.measureId === measureId;
    };
    b.measurePaths(measureId, fresh, (r: { path: string; bytes: number; files: number; status: string }) => {
      set.delete(r.path);
      // A root the walk could not take (a relative path, say) ends "failed" on its own.
      if (stillMeasuring(r.path))
        updateMeasures((m) =>
          new Map(m).set(
            r.path,
            r.status === "failed"
              ? { state: "failed" }
              : { state: "done", path: r.path, bytes: r.bytes, files: r.files, status: r.status },
          ),
        );
    })
      .catch((err) => console.error("Measure failed:", err))
      .finally(() => {
        waiting.current.delete(measureId);
        const failed = [...set].filter(stillMeasuring);
        if (failed.length)
          updateMeasures((m) => {
            const next = new Map(m);
            for (const p of failed) next.set(p, { state: "failed" });
            return next;
          });
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pathsKey]);
  useEffect(
    () => () => {
      for (const id of waiting.current.keys()) b.cancelMeasure(id).catch(() => {});
      waiting.current.clear();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
    const fileOn = props.fileCompressionEnabled;
    const imageOn = props.imageCompressionEnabled;
    // A retry timer may fire after the screen has gone.
    if (closed.current || running.current || (!fileOn && !imageOn)) return;
    running.current = true;
    const run = ++runCounter.current;
    setRunNumber(run);
    onRunStart.current();
    // The backend starts every run unpaused; a pause left from a run that ended must not show.
    setPaused(false);
    setProcessing(true);
    const options = {
      imageCompressionEnabled: imageOn,
      outputFormat: props.outputFormat,
      effort: props.jxlEffort,
      nativeAlgo: fileOn ? "automatic" : "off",
      level,
      recompress: reshrink,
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
      const finish = (status: "done" | "failed") =>
        updateQueue((q) =>
          q.map((i) => {
            if (i.id !== item.id || i.status !== "processing" || i.run !== run) return i;
            if (status === "failed") return { ...i, status };
            const pd = i.progressData ?? {};
            return { ...i, status, progressData: { ...pd, phase: "done", percentage: 100, bytesDone: pd.bytesTotal } };
          }),
        );
      if (!isSendablePath(item.path)) {
        // Never hand the backend a relative path: it would resolve it against its own folder.
        console.error("Process error:", `Not an absolute path: ${item.path}`);
        finish("failed");
      } else {
        try {
          await b.processPaths([item.path], item.mode, options);
          finish("done");
        } catch (err) {
          if (running.current && runCounter.current === run) console.error("Process error:", err);
          finish("failed");
        }
      }
      if (processingId.current === item.id) processingId.current = null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.fileCompressionEnabled, props.imageCompressionEnabled, props.outputFormat, props.jxlEffort, level, reshrink]);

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

  // Helper state, asked while the queue holds paths that need the helper.
  const helperNeeded = needsHelper(queue);
  useEffect(() => {
    if (!helperNeeded) return;
    const ask = () =>
      b.helperState()
        .then((s) => setHelper(s))
        .catch(() => setHelper(null));
    ask();
    window.addEventListener("focus", ask);
    return () => window.removeEventListener("focus", ask);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [helperNeeded]);

  const helperFailureRef = useRef(helperFailure);
  helperFailureRef.current = helperFailure;
  const runQueueRef = useRef(runQueue);
  runQueueRef.current = runQueue;
  const openHelperSetup = () =>
    props.requestPermissions(() => {
      b.helperState()
        .then((s) => {
          setHelper(s);
          if (s === "enabled" && helperFailureRef.current) {
            b.abortProcess().catch(() => {});
            running.current = false;
            processingId.current = null;
            setProcessing(false);
            updateQueue((q) => q.map((i) => ({ ...i, status: "pending", progressData: null, run: undefined })));
            setHelperFailure(false);
            setPaused(false);
            window.setTimeout(() => void runQueueRef.current(), 250);
          }
        })
        .catch(() => setHelper(null));
    });

  // Drops.
  const onDrop = (e: React.DragEvent) => {
    e.preventDefault();
    setDragOver(false);
    // The shell's drop event and the page's own drop travel separately, so the paths may come a
    // moment after the files: wait for them a little before leaving a file out.
    const rest = Array.from(e.dataTransfer.files) as unknown as DroppedFile[];
    const take = () => {
      const paths: string[] = [];
      while (rest.length) {
        const p = b.getPathForFile(rest[0]);
        if (!p) break;
        paths.push(p);
        rest.shift();
      }
      if (paths.length) add(paths);
    };
    const report = () => {
      const n = rest.length;
      setNotice(
        n === 0
          ? null
          : n === 1
            ? "1 dropped item was left out because its location isn't known."
            : `${n} dropped items were left out because their location isn't known.`,
      );
    };
    take();
    if (!rest.length) return report();
    const since = performance.now();
    const poll = () => {
      take();
      if (rest.length && performance.now() - since < DROP_WAIT_MS) window.setTimeout(poll, DROP_POLL_MS);
      else report();
    };
    window.setTimeout(poll, DROP_POLL_MS);
  };

  const browse = () => {
    b.openFiles()
      .then((paths) => {
        if (Array.isArray(paths) && paths.length) add(paths);
      })
      .catch(() => {});
  };

  // Figures.
  const pending = queue.filter((i) => i.status === "pending");
  const finished = queue.filter((i) => isFinal(i.status));
  const totals = queueTotals(queue);
  const fileOn = props.fileCompressionEnabled;
  const imageOn = props.imageCompressionEnabled;
  const anyChoice = fileOn || imageOn;
  const estimate: LevelEstimateState = useLevelEstimate(
    pending.map((i) => i.path),
    reshrink,
    !restore && pending.length > 0 && !processing,
  );
  const onRunStart = useRef(() => {});
  onRunStart.current = () => {
    if (!restore) {
      // A run makes a handed-over scan estimate stale.
      cachedScanEstimate.drop();
    }
  };

  const levelFigures = (lv: number): Figures | null => {
    const f = estimate.levels[lv];
    return f ? { savedBytes: f.savedBytes, seconds: f.predictedSeconds ?? 0 } : null;
  };
  const photoFigs = (format: string): Figures | null => {
    const photos = estimate.photos;
    if (!photos) return null;
    if (photos.files === 0) return { savedBytes: 0, seconds: 0 };
    return photoFigures(photos, format, level);
  };
  const loading = estimate.status === "loading";

  let summary: string | null = null;
  if (!restore && pending.length > 0 && anyChoice) {
    const fileFigs = fileOn ? levelFigures(level) : { savedBytes: 0, seconds: 0 };
    const photoChoice = imageOn ? photoFigs(props.outputFormat === "jxl" ? "jxl" : "jpeg") : { savedBytes: 0, seconds: 0 };
    const photosPending = !photoChoice && estimate.status === "done" && fileOn;
    if (fileFigs && (photoChoice || photosPending)) {
      const saved = fileFigs.savedBytes + (photoChoice?.savedBytes ?? 0);
      const secs = fileFigs.seconds + (photoChoice?.seconds ?? 0);
      summary = `${savingsPhrase(saved)}${photosPending ? " plus photos" : ""} · ${formatDuration(secs)}`;
    }
  }
  const chooseMessage =
    pending.length > 0 && !anyChoice
      ? restore
        ? "Choose photos, files, or both to restore."
        : "Choose files and apps, photos, or both."
      : null;

  const overall = overallProgress(queue, measures, processing, runNumber);
  const current = queue.find((i) => i.status === "processing");
  const waitingForSpace = current?.progressData?.phase === "waitingForSpace";
  const frozen = paused || waitingForSpace;

  // Remaining time.
  const etaSamples = useRef<EtaSample[]>([]);
  const [eta, setEta] = useState<number | null>(null);
  useEffect(() => {
    etaSamples.current = [];
    setEta(null);
  }, [runNumber, frozen]);
  useEffect(() => {
    if (frozen || overall.fraction === null || overall.totalBytes === null) return;
    const step = etaStep(etaSamples.current, performance.now(), overall.doneBytes, overall.totalBytes);
    etaSamples.current = step.samples;
    if (step.seconds !== null) setEta(step.seconds);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [overall.doneBytes, overall.totalBytes]);

  const pct = overall.fraction === null ? null : Math.floor(overall.fraction * 100);
  let status: string;
  if (waitingForSpace) status = "Waiting for space";
  else if (paused) status = pct === null ? "Paused" : `Paused · ${pct}%`;
  else if (pct === null) status = "Getting ready…";
  else status = eta !== null ? `${pct}% · ${formatDuration(eta)} left` : `${pct}%`;

  const startLabel = restore ? (finished.length ? "Decompress More" : "Decompress") : finished.length ? "Shrink More" : "Shrink";
  const canStart = pending.length > 0 && anyChoice && !processing;

  // Docked action bar.
  const panelRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const [docked, setDocked] = useState(false);
  const dockable = !props.nosticky && (pending.length > 0 || finished.length > 0 || processing);
  useLayoutEffect(() => {
    const panel = panelRef.current;
    const scroller = panel?.closest(".screen") as HTMLElement | null;
    if (!panel || !scroller || !dockable) {
      setDocked(false);
      return;
    }
    const check = () => {
      const p = panel.getBoundingClientRect();
      const s = scroller.getBoundingClientRect();
      setDocked(p.top < s.top - 2 || p.bottom > s.bottom + 2);
    };
    check();
    scroller.addEventListener("scroll", check);
    window.addEventListener("resize", check);
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(check) : null;
    ro?.observe(panel);
    ro?.observe(scroller);
    // Banners, the progress strip and rows above the panel move it without resizing it.
    if (rootRef.current) ro?.observe(rootRef.current);
    return () => {
      scroller.removeEventListener("scroll", check);
      window.removeEventListener("resize", check);
      ro?.disconnect();
    };
  }, [dockable, queue.length]);

  const actions = processing ? (
    <>
      <button className="btn" onClick={togglePause}>
        {paused ? <Play size={16} /> : <Pause size={16} />} {paused ? "Resume" : "Pause"}
      </button>
      <button className="btn danger" onClick={stop}>
        <Square size={14} /> Stop
      </button>
    </>
  ) : (
    <>
      <button className="btn primary" disabled={!canStart} onClick={() => void runQueue()}>
        {startLabel}
      </button>
      {finished.length > 0 && (
        <button className="btn" onClick={() => updateQueue((q) => q.filter((i) => !isFinal(i.status)))}>
          Clear Completed
        </button>
      )}
    </>
  );
  const panelText = processing ? null : (summary ?? chooseMessage);
  const dockText = processing
    ? restore
      ? "Decompressing your data…"
      : "Shrinking your data…"
    : (summary ??
      chooseMessage ??
      (pending.length ? `${pending.length} ${pending.length === 1 ? "item" : "items"} ready` : "Ready"));

  const rows = visibleRows(queue, processing);
  const shown = rows.slice(0, MAX_ROWS);
  const allMeasured = distinctPaths.every((p) => measures.get(p)?.state === "done");
  const measuredTotal = distinctPaths.reduce((s, p) => s + (measuredBytes(measures.get(p)) ?? 0), 0);
  const showTiles = processing || finished.length > 0;

  const choiceDisabled = processing;
  const fileSelected = fileOn ? level : 0;
  const photoSelected = !imageOn ? "off" : props.outputFormat === "jxl" ? "jxl" : "jpeg";

  const optionsPanel = restore ? (
    <div className="card choice-group">
      {(
        [
          ["Restore photos", "Turn JPEG XL photos back into JPEGs", imageOn, props.setImageCompressionEnabled],
          ["Restore files", "Return compressed files to full size", fileOn, props.setFileCompressionEnabled],
        ] as const
      ).map(([title, text, value, set]) => (
        <div key={title} style={{ marginBottom: 14 }} role="group" aria-label={title}>
          <h4>{title}</h4>
          <div className="secondary" style={{ marginBottom: 8 }}>
            {text}
          </div>
          <div className="yesno">
            <button className="btn" aria-pressed={value} onClick={() => set(true)}>
              Yes
            </button>
            <button className="btn" aria-pressed={!value} onClick={() => set(false)}>
              No
            </button>
          </div>
        </div>
      ))}
    </div>
  ) : (
    <>
      <div className="card choice-group" role="radiogroup" aria-label="Files and apps">
        <h4>Files and apps</h4>
        <div className="choices">
          {(
            [
              ["Off", 0],
              ["Fast", 3],
              ["Balanced", 7],
              ["Maximum", 9],
            ] as const
          ).map(([name, lv]) => (
            <ChoiceCard
              key={name}
              label={name}
              checked={fileSelected === lv}
              disabled={choiceDisabled}
              figures={lv ? levelFigures(lv) : null}
              loading={lv !== 0 && loading}
              onSelect={() => {
                if (lv === 0) props.setFileCompressionEnabled(false);
                else {
                  props.setFileCompressionEnabled(true);
                  setLevel(lv);
                  writeLevel(lv);
                }
              }}
            />
          ))}
        </div>
        {fileOn && (
          <label className="row" style={{ marginTop: 12, fontSize: 13 }}>
            <input type="checkbox" className="check" checked={reshrink} disabled={processing} onChange={(e) => setReshrink(e.target.checked)} />
            Reshrink already-shrunk files
            <span title="Files already shrunk the same way are skipped by default. Turn this on to try shrinking them further. Slower.">
              <Info size={14} />
            </span>
          </label>
        )}
      </div>
      <div className="card choice-group" role="radiogroup" aria-label="Photos">
        <h4>Photos</h4>
        <div className="choices">
          {(
            [
              ["Off", "off"],
              ["JPEG", "jpeg"],
              ["JPEG XL", "jxl"],
            ] as const
          ).map(([name, fmt]) => (
            <ChoiceCard
              key={name}
              label={name}
              checked={photoSelected === fmt}
              disabled={choiceDisabled}
              figures={fmt === "off" ? null : photoFigs(fmt)}
              loading={fmt !== "off" && loading}
              onSelect={() => {
                if (fmt === "off") props.setImageCompressionEnabled(false);
                else {
                  props.setImageCompressionEnabled(true);
                  props.setOutputFormat(fmt);
                }
              }}
            />
          ))}
        </div>
        {photoSelected === "jxl" && (
          <p className="secondary" style={{ fontSize: 13 }}>
            Convert photos to JPEG XL. Convert back into your originals anytime.
          </p>
        )}
      </div>
    </>
  );

  const helperBanner =
    helperFailure || (helperNeeded && helper !== "enabled") ? (
      <div className="banner warn" role="status">
        <Info size={18} />
        <div className="text">
          {helperFailure ? (
            <>
              {formatMB(totals.skippedMB, true)} of files were skipped because they need{" "}
              <strong>extra permissions.</strong>
            </>
          ) : (
            <strong>Some of these items need the Vortle helper.</strong>
          )}
        </div>
        <button className="btn" onClick={openHelperSetup}>
          {helperFailure ? "Fix Now" : "Set Up"}
        </button>
      </div>
    ) : null;

  const queuePanel = (
    <div className="card queue-panel">
      {processing && overall.count > 0 && (
        <div style={{ marginBottom: 14 }} data-testid="progress-strip">
          <div className="row" style={{ justifyContent: "space-between" }}>
            <strong>
              {restore ? "Restoring " : "Shrinking "}
              {countNoun(overall.count, "item")}
            </strong>
            <span className="secondary" data-testid="run-status">
              {status}
            </span>
          </div>
          <div
            className={`bar${pct === null ? " indeterminate" : ""}${frozen ? " paused" : ""}`}
            style={{ margin: "8px 0" }}
          >
            <div style={{ width: `${pct ?? 0}%` }} />
          </div>
          <div className="row secondary" style={{ fontSize: 12 }}>
            {overall.count > 1 && (
              <span>
                Item {overall.index} of {overall.count}
              </span>
            )}
            {current && <span title={current.path}>{shortenPath(current.path)}</span>}
          </div>
          {waitingForSpace && (
            <div className="banner warn" style={{ marginTop: 10 }} data-testid="disk-full">
              <HardDriveDownload size={18} />
              <div className="text">
                Paused: your disk is full. Vortle keeps retrying and will carry on by itself once{" "}
                {formatBytes(current?.progressData?.spaceNeededBytes ?? 0)} is free.{" "}
                <span className="muted">{formatBytes(current?.progressData?.spaceFreeBytes ?? 0)} free now.</span>
              </div>
              <button className="btn" onClick={stop}>
                Stop
              </button>
            </div>
          )}
        </div>
      )}
      {showTiles && (
        <div className="tiles">
          <div className="tile">
            <div className="label">{restore ? "Size Increase" : "Total Saved"}</div>
            <div className="value">{formatMB(Math.abs(totals.savingsMB), true)}</div>
          </div>
          <div className="tile">
            <div className="label">Processed Data</div>
            <div className="value">{formatMB(totals.processedMB, true)}</div>
          </div>
          <div className="tile">
            <div className="label">Files Processed</div>
            <div className="value">
              {formatCount(totals.compressedCount + totals.skippedCount + totals.failedCount + totals.alreadyCompressedCount)}
            </div>
          </div>
        </div>
      )}
      {!processing && finished.length === 0 && queue.length > 0 && (
        <div className="row" style={{ justifyContent: "space-between", marginBottom: 10 }}>
          <strong data-testid="queue-header">
            Ready to go ({queue.length} {queue.length === 1 ? "item" : "items"}){" "}
            {allMeasured && (
              <span className="secondary" style={{ whiteSpace: "nowrap" }}>
                {formatBytes(measuredTotal)}
              </span>
            )}
          </strong>
          <button className="btn" onClick={() => updateQueue(() => [])}>
            <Trash2 size={14} /> Clear All
          </button>
        </div>
      )}
      {queue.length === 0 ? (
        <div className="empty-drop">
          <FolderPlus size={32} color="var(--text-muted)" />
          <h3>Drop files or folders here</h3>
          <p className="secondary">They'll be listed here before anything changes</p>
          <button className="btn primary" onClick={browse}>
            Browse Files & Folders
          </button>
        </div>
      ) : (
        <>
          <div className="queue-list" role="list">
            {shown.map((item) => {
              const m = measures.get(item.path);
              const saved = item.status === "pending" ? null : savedText(item.progressData);
              const size =
                m?.state === "done"
                  ? `${formatBytes(m.bytes)} · ${countNoun(m.files, "file")}`
                  : m?.state === "failed"
                    ? "Couldn't measure"
                    : "Measuring…";
              const pctItem = itemPercentage(item);
              const badge =
                item.status === "processing"
                  ? `${pctItem}%`
                  : item.status === "pending"
                    ? "PENDING"
                    : item.status.toUpperCase();
              return (
                <div className="queue-row" role="listitem" key={item.id} data-path={item.path}>
                  <span className={`status-badge ${item.status}`}>{badge}</span>
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div className="path" title={item.path}>
                      {shortenPath(item.path)}
                    </div>
                    <div className="sub">
                      {saved ?? (item.status === "pending" || item.status === "processing" ? size : null)}
                    </div>
                    {item.status === "processing" && (
                      <div
                        className={`bar${!item.progressData?.bytesTotal ? " indeterminate" : ""}`}
                        style={{ marginTop: 4, height: 3 }}
                      >
                        <div style={{ width: `${pctItem}%` }} />
                      </div>
                    )}
                  </div>
                  {item.status === "pending" && !processing && (
                    <button
                      className="btn"
                      aria-label={`Remove ${item.path}`}
                      onClick={() => updateQueue((q) => q.filter((i) => i.id !== item.id))}
                    >
                      <X size={14} />
                    </button>
                  )}
                </div>
              );
            })}
            {rows.length > MAX_ROWS && (
              <div className="muted">+ {rows.length - MAX_ROWS} more items</div>
            )}
          </div>
          {!processing && (
            <button className="btn" style={{ marginTop: 12 }} onClick={browse}>
              <FolderPlus size={16} /> Add Files & Folders
            </button>
          )}
        </>
      )}
      <div className="row" ref={panelRef} style={{ marginTop: 16, visibility: docked ? "hidden" : "visible" }} data-testid="action-panel">
        {panelText && <span className="secondary" style={{ flex: 1 }} data-testid="summary">{panelText}</span>}
        {actions}
      </div>
    </div>
  );

  // The shell's slot under the scrolling screen; it exists once the shell has been drawn.
  const dockSlot = typeof document !== "undefined" ? document.getElementById(DOCK_SLOT_ID) : null;

  return (
    <div
      className={pending.length > 0 && !processing ? "options-first" : undefined}
      onDragOver={(e) => {
        e.preventDefault();
        setDragOver(true);
      }}
      onDragLeave={(e) => {
        // Leaving for one of the screen's own elements is not leaving the screen; leaving the
        // window (no related element) or for the sidebar is.
        const to = e.relatedTarget as Node | null;
        if (!to || !e.currentTarget.contains(to)) setDragOver(false);
      }}
      onDrop={onDrop}
      ref={rootRef}
      style={{ position: "relative", minHeight: "100%" }}
    >
      {dragOver &&
        createPortal(
          <div className="drop-overlay" data-testid="drop-overlay">
            Drop to {restore ? "Decompress" : "Compress"}
          </div>,
          document.body,
        )}
      <div className="header drag">
        <h1>{restore ? "Decompress Your Data" : "Shrink Your Data"}</h1>
        <p>
          {restore
            ? "Add previously shrunk files here to return them to their original size."
            : props.platform === "linux"
              ? // Here only Vortle reads a shrunk file back; other programs see its stored form.
                "Add files, folders, photos or apps to shrink them. Only Vortle reads shrunk files back: other programs see their compressed form until you decompress them."
              : "Add files, folders, photos or apps to shrink them. Everything keeps working exactly as before."}
        </p>
      </div>
      {notice && (
        <div className="banner" role="status">
          <Info size={18} />
          <div className="text">{notice}</div>
        </div>
      )}
      {helperBanner}
      <FolderBanner count={totals.privacyBlockedCount} onGrant={() => props.requestPermissions()} />
      <div className="compress-layout">
        {queuePanel}
        <div className="options-col">{optionsPanel}</div>
      </div>
      {docked &&
        dockSlot &&
        createPortal(
          <div className="docked-bar" data-testid="docked-bar">
            <span className="text">{dockText}</span>
            {actions}
          </div>,
          dockSlot,
        )}
    </div>
  );
}
