// The queue panel: the run's tiles, the queue's header, its rows or the drop zone, and the action
// panel; and the actions themselves, which the docked bar shows too.

import { FolderPlus, Pause, Play, Square, Trash2 } from "lucide-react";
import type { ReactNode, RefObject } from "react";
import { formatBytes, formatCount, formatMB } from "../../format";
import type { MeasureEntry, QueueItem } from "../../queue";
import { DropZone } from "./DropZone";
import { QueueList } from "./QueueList";

export interface Totals {
  savingsMB: number;
  processedMB: number;
  compressedCount: number;
  skippedCount: number;
  failedCount: number;
  alreadyCompressedCount: number;
}

export function RunActions(props: {
  running: boolean;
  paused: boolean;
  canStart: boolean;
  startLabel: string;
  hasFinished: boolean;
  onPause: () => void;
  onStop: () => void;
  onStart: () => void;
  onClearCompleted: () => void;
}) {
  if (props.running)
    return (
      <>
        <button className="btn" onClick={props.onPause}>
          {props.paused ? <Play size={16} /> : <Pause size={16} />} {props.paused ? "Resume" : "Pause"}
        </button>
        <button className="btn danger" onClick={props.onStop}>
          <Square size={14} /> Stop
        </button>
      </>
    );
  return (
    <>
      <button className="btn primary" disabled={!props.canStart} onClick={props.onStart}>
        {props.startLabel}
      </button>
      {props.hasFinished && (
        <button className="btn" onClick={props.onClearCompleted}>
          Clear Completed
        </button>
      )}
    </>
  );
}

function Tiles({ restore, totals }: { restore: boolean; totals: Totals }) {
  // A file that failed was not processed: it is told apart, under the count.
  const files = totals.compressedCount + totals.skippedCount + totals.alreadyCompressedCount;
  return (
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
        <div className="value" data-testid="files-processed">
          {formatCount(files)}
        </div>
        {totals.failedCount > 0 && (
          <div className="note failed" data-testid="files-failed">
            {formatCount(totals.failedCount)} failed
          </div>
        )}
      </div>
    </div>
  );
}

export function QueuePanel(props: {
  restore: boolean;
  queue: QueueItem[];
  rows: QueueItem[];
  measures: Map<string, MeasureEntry>;
  measuredTotal: number | null;
  running: boolean;
  hasFinished: boolean;
  totals: Totals;
  runBanner: ReactNode;
  notices: ReactNode;
  panelText: string | null;
  actions: ReactNode;
  panelRef: RefObject<HTMLDivElement | null>;
  docked: boolean;
  onBrowse: () => void;
  onClear: () => void;
  onRemove: (id: string) => void;
}) {
  const { queue, running } = props;
  return (
    <div className="card queue-panel">
      {props.runBanner}
      {(running || props.hasFinished) && <Tiles restore={props.restore} totals={props.totals} />}
      {props.notices}
      {!running && !props.hasFinished && queue.length > 0 && (
        <div className="row" style={{ justifyContent: "space-between", marginBottom: 10 }}>
          <strong data-testid="queue-header">
            Ready to go ({queue.length} {queue.length === 1 ? "item" : "items"}){" "}
            {props.measuredTotal !== null && (
              <span className="secondary" style={{ whiteSpace: "nowrap" }}>
                {formatBytes(props.measuredTotal)}
              </span>
            )}
          </strong>
          <button className="btn" onClick={props.onClear}>
            <Trash2 size={14} /> Clear All
          </button>
        </div>
      )}
      {queue.length === 0 ? (
        <DropZone onBrowse={props.onBrowse} />
      ) : (
        <>
          <QueueList rows={props.rows} measures={props.measures} running={running} onRemove={props.onRemove} />
          {!running && (
            <button className="btn" style={{ marginTop: 12 }} onClick={props.onBrowse}>
              <FolderPlus size={16} /> Add Files & Folders
            </button>
          )}
        </>
      )}
      <div
        className="row"
        ref={props.panelRef}
        style={{ marginTop: 16, visibility: props.docked ? "hidden" : "visible" }}
        data-testid="action-panel"
      >
        {props.panelText && (
          <span className="secondary" style={{ flex: 1 }} data-testid="summary">
            {props.panelText}
          </span>
        )}
        {props.actions}
      </div>
    </div>
  );
}
