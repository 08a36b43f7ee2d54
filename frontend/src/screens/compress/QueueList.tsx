// The queue's rows: each path with its badge, its measured size or what its run saved, and the
// bar of the item being processed.

import { X } from "lucide-react";
import { countNoun, formatBytes, shortenPath } from "../../format";
import { itemPercentage, MAX_ROWS, savedText, type MeasureEntry, type QueueItem } from "../../queue";
import { notAFile, rowOutcome } from "./outcomes";

function sizeText(m: MeasureEntry | undefined): string {
  const why = notAFile(m);
  if (why) return why;
  if (m?.state === "done") return `${formatBytes(m.bytes)} · ${countNoun(m.files, "file")}`;
  return m?.state === "failed" ? "Couldn't measure" : "Measuring…";
}

function QueueRow(props: { item: QueueItem; measure: MeasureEntry | undefined; removable: boolean; onRemove: () => void }) {
  const { item } = props;
  const saved = item.status === "pending" ? null : savedText(item.progressData);
  const pct = itemPercentage(item);
  const outcome = rowOutcome(item, props.measure, pct);
  const active = item.status === "pending" || item.status === "processing";
  const sub = active
    ? (saved ?? sizeText(props.measure))
    : [saved, outcome.note].filter((x): x is string => !!x).join(" · ") || null;
  return (
    <div className="queue-row" role="listitem" data-path={item.path}>
      <span className={`status-badge ${outcome.tone}`}>{outcome.badge}</span>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div className="path" title={item.path}>
          {shortenPath(item.path)}
        </div>
        <div className="sub">{sub}</div>
        {item.status === "processing" && (
          <div className={`bar${!item.progressData?.bytesTotal ? " indeterminate" : ""}`} style={{ marginTop: 4, height: 3 }}>
            <div style={{ width: `${pct}%` }} />
          </div>
        )}
      </div>
      {props.removable && (
        <button className="btn" aria-label={`Remove ${item.path}`} onClick={props.onRemove}>
          <X size={14} />
        </button>
      )}
    </div>
  );
}

export function QueueList(props: {
  rows: QueueItem[];
  measures: Map<string, MeasureEntry>;
  running: boolean;
  onRemove: (id: string) => void;
}) {
  const shown = props.rows.slice(0, MAX_ROWS);
  return (
    <div className="queue-list" role="list">
      {shown.map((item) => (
        <QueueRow
          key={item.id}
          item={item}
          measure={props.measures.get(item.path)}
          removable={item.status === "pending" && !props.running}
          onRemove={() => props.onRemove(item.id)}
        />
      ))}
      {props.rows.length > MAX_ROWS && <div className="muted">+ {props.rows.length - MAX_ROWS} more items</div>}
    </div>
  );
}
