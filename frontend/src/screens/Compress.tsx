// The Compress and Decompress screens: one screen in two modes, put together from the queue, its
// run, the choice cards and the banners of screens/compress/.

import { Info } from "lucide-react";
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { bridge } from "../bridge";
import { FolderBanner } from "../components/ShellParts";
import type { LevelEstimateState } from "../estimates";
import { cachedScanEstimate, DOCK_SLOT_ID } from "../page";
import { isFinal, measuredBytes, needsHelper, overallProgress, queueTotals, visibleRows } from "../queue";
import { readLevel, type Level } from "../storage";
import { useLevelEstimate } from "../useLevelEstimate";
import { CompressOptions, RestoreOptions } from "./compress/ChoiceCards";
import { DropOverlay } from "./compress/DropZone";
import {
  helperAdvice,
  helperCouldHelp,
  runAdministrator,
  runSkippedCount,
  runSkippedReasons,
  runStatus,
  summaryLine,
} from "./compress/figures";
import { FailedNotice, HelperBanner, SkippedNotice } from "./compress/Notices";
import { runFailures } from "./compress/outcomes";
import { QueuePanel, RunActions } from "./compress/QueuePanel";
import { RunBanner } from "./compress/RunBanner";
import { useDockedBar } from "./compress/useDockedBar";
import { useDrop } from "./compress/useDrop";
import { useEta } from "./compress/useEta";
import { useHelperState } from "./compress/useHelperState";
import { useMeasures } from "./compress/useMeasures";
import { useQueue } from "./compress/useQueue";
import { useQueueRun } from "./compress/useQueueRun";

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

export function CompressScreen(props: Props) {
  const restore = props.activeTab === "decompress";
  const b = bridge();
  const fileOn = props.fileCompressionEnabled;
  const imageOn = props.imageCompressionEnabled;
  const anyChoice = fileOn || imageOn;
  const [level, setLevel] = useState<Level>(readLevel);
  const [reshrink, setReshrink] = useState(false);

  const { queue, queueRef, updateQueue, add } = useQueue(restore ? "restore" : "compress");
  const { measures, distinctPaths } = useMeasures(queue);
  const run = useQueueRun({
    queueRef,
    updateQueue,
    settings: { fileOn, imageOn, outputFormat: props.outputFormat, jxlEffort: props.jxlEffort, level, reshrink },
    onSavings: props.onSavings,
    // A run makes a handed-over scan estimate stale.
    onRunStart: () => {
      if (!restore) cachedScanEstimate.drop();
    },
  });
  const { processing, paused } = run;
  const drop = useDrop(add);

  const { onBusy } = props;
  useEffect(() => onBusy(processing), [processing, onBusy]);
  useEffect(() => () => onBusy(false), [onBusy]);

  // Paths handed over by the Scanner (or the sample) are queued once, and never start by themselves.
  useEffect(() => {
    if (props.pendingScannerPaths.length) {
      add(props.pendingScannerPaths);
      props.setPendingScannerPaths([]);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const helperNeeded = needsHelper(queue);
  const { helper, root, refresh: refreshHelper } = useHelperState(helperNeeded);
  const helperOn = helper === "enabled";
  const openHelperSetup = () =>
    props.requestPermissions(() => {
      void refreshHelper().then((s) => {
        if (s === "enabled") run.retryIfHelperFailed();
      });
    });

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
  const estimate: LevelEstimateState = useLevelEstimate(
    pending.map((i) => i.path),
    reshrink,
    !restore && pending.length > 0 && !processing,
  );
  const summary =
    !restore && pending.length > 0
      ? summaryLine(estimate, { fileOn, imageOn, level, outputFormat: props.outputFormat })
      : null;
  const chooseMessage =
    pending.length > 0 && !anyChoice
      ? restore
        ? "Choose photos, files, or both to restore."
        : "Choose files and apps, photos, or both."
      : null;

  const overall = overallProgress(queue, measures, processing, run.runNumber);
  const current = queue.find((i) => i.status === "processing");
  const waitingForSpace = current?.progressData?.phase === "waitingForSpace";
  const frozen = paused || waitingForSpace;
  const eta = useEta(run.runNumber, frozen, overall, current?.progressData);
  const pct = overall.fraction === null ? null : Math.floor(overall.fraction * 100);
  const status = runStatus({ waitingForSpace, paused, pct, eta });

  const startLabel = restore ? (finished.length ? "Decompress More" : "Decompress") : finished.length ? "Shrink More" : "Shrink";
  const canStart = pending.length > 0 && anyChoice && !processing;

  const dockable = !props.nosticky && (pending.length > 0 || finished.length > 0 || processing);
  const { panelRef, rootRef, docked } = useDockedBar(dockable, queue.length);

  const actions = (
    <RunActions
      running={processing}
      paused={paused}
      canStart={canStart}
      startLabel={startLabel}
      hasFinished={finished.length > 0}
      onPause={run.togglePause}
      onStop={run.stop}
      onStart={() => void run.runQueue()}
      onClearCompleted={() => updateQueue((q) => q.filter((i) => !isFinal(i.status)))}
    />
  );
  const panelText = processing ? null : (summary ?? chooseMessage);
  const dockText = processing
    ? restore
      ? "Decompressing your data…"
      : "Shrinking your data…"
    : (summary ??
      chooseMessage ??
      (pending.length ? `${pending.length} ${pending.length === 1 ? "item" : "items"} ready` : "Ready"));

  const allMeasured = distinctPaths.every((p) => measures.get(p)?.state === "done");
  const measuredTotal = allMeasured
    ? distinctPaths.reduce((s, p) => s + (measuredBytes(measures.get(p)) ?? 0), 0)
    : null;

  // Root changes every file itself: nothing it queues waits for the helper.
  const showHelperBanner = run.helperFailure || (helperNeeded && !helperOn && !root);
  const skipped = processing ? 0 : runSkippedCount(queue, run.runNumber);
  const skippedReasons = runSkippedReasons(queue, run.runNumber);
  const adviceWanted = skipped > 0 && !root && helperCouldHelp(skippedReasons);
  // The helper's state as it is when the run ended, not as it was when the queue was built.
  const [helperAskedAfter, setHelperAskedAfter] = useState(0);
  useEffect(() => {
    if (!adviceWanted) return;
    const asked = run.runNumber;
    let live = true;
    void refreshHelper().then(() => live && setHelperAskedAfter(asked));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [adviceWanted, run.runNumber]);
  const advice =
    adviceWanted && helperAskedAfter === run.runNumber
      ? helperAdvice({ reasons: skippedReasons, root, helper, administrator: runAdministrator(queue, run.runNumber) })
      : null;
  const failures = processing ? null : runFailures(queue, run.runNumber);
  const notices = (
    <>
      {failures && <FailedNotice failures={failures} restore={restore} />}
      {skipped > 0 && !run.helperFailure && (
        <SkippedNotice count={skipped} reasons={skippedReasons} root={root} advice={advice} onSetUp={openHelperSetup} />
      )}
    </>
  );

  // The shell's slot under the scrolling screen; it exists once the shell has been drawn.
  const dockSlot = typeof document !== "undefined" ? document.getElementById(DOCK_SLOT_ID) : null;

  return (
    <div
      className={pending.length > 0 && !processing ? "options-first" : undefined}
      {...drop.handlers}
      ref={rootRef}
      style={{ position: "relative", minHeight: "100%" }}
    >
      {drop.dragOver && <DropOverlay restore={restore} />}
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
      {drop.notice && (
        <div className="banner" role="status">
          <Info size={18} />
          <div className="text">{drop.notice}</div>
        </div>
      )}
      {showHelperBanner && (
        <HelperBanner failure={run.helperFailure} skippedMB={totals.skippedMB} root={root} onSetUp={openHelperSetup} />
      )}
      <FolderBanner count={totals.privacyBlockedCount} onGrant={() => props.requestPermissions()} />
      <div className="compress-layout">
        <QueuePanel
          restore={restore}
          queue={queue}
          rows={visibleRows(queue, processing)}
          measures={measures}
          measuredTotal={measuredTotal}
          running={processing}
          hasFinished={finished.length > 0}
          totals={totals}
          runBanner={
            processing && overall.count > 0 ? (
              <RunBanner
                restore={restore}
                overall={overall}
                status={status}
                pct={pct}
                frozen={frozen}
                current={current}
                waitingForSpace={waitingForSpace}
                onStop={run.stop}
              />
            ) : null
          }
          notices={notices}
          panelText={panelText}
          actions={actions}
          panelRef={panelRef}
          docked={docked}
          onBrowse={browse}
          onClear={() => updateQueue(() => [])}
          onRemove={(id) => updateQueue((q) => q.filter((i) => i.id !== id))}
        />
        <div className="options-col">
          {restore ? (
            <RestoreOptions
              imageOn={imageOn}
              setImageOn={props.setImageCompressionEnabled}
              fileOn={fileOn}
              setFileOn={props.setFileCompressionEnabled}
            />
          ) : (
            <CompressOptions
              choices={{
                fileOn,
                setFileOn: props.setFileCompressionEnabled,
                imageOn,
                setImageOn: props.setImageCompressionEnabled,
                outputFormat: props.outputFormat,
                setOutputFormat: props.setOutputFormat,
                level,
                setLevel,
                reshrink,
                setReshrink,
              }}
              estimate={estimate}
              running={processing}
            />
          )}
        </div>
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
