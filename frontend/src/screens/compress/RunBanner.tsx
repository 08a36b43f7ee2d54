// The progress strip of a running queue: the title, the status, the bar, which item is being
// processed, and the banner of a run that waits for free space.

import { HardDriveDownload } from "lucide-react";
import { countNoun, shortenPath } from "../../format";
import type { OverallProgress, Progress, QueueItem } from "../../queue";
import { spaceWaitText } from "./figures";

function SpaceBanner({ progress, onStop }: { progress: Progress | null | undefined; onStop: () => void }) {
  const { text, freeNow } = spaceWaitText(progress);
  return (
    <div className="banner warn" style={{ marginTop: 10 }} data-testid="disk-full">
      <HardDriveDownload size={18} />
      <div className="text">
        {text}
        {freeNow && (
          <>
            {" "}
            <span className="muted">{freeNow}</span>
          </>
        )}
      </div>
      <button className="btn" onClick={onStop}>
        Stop
      </button>
    </div>
  );
}

export function RunBanner(props: {
  restore: boolean;
  overall: OverallProgress;
  status: string;
  pct: number | null;
  frozen: boolean;
  current: QueueItem | undefined;
  waitingForSpace: boolean;
  onStop: () => void;
}) {
  const { overall, current } = props;
  return (
    <div style={{ marginBottom: 14 }} data-testid="progress-strip">
      <div className="row" style={{ justifyContent: "space-between" }}>
        <strong>
          {props.restore ? "Restoring " : "Shrinking "}
          {countNoun(overall.count, "item")}
        </strong>
        <span className="secondary" data-testid="run-status">
          {props.status}
        </span>
      </div>
      <div
        className={`bar${props.pct === null ? " indeterminate" : ""}${props.frozen ? " paused" : ""}`}
        style={{ margin: "8px 0" }}
      >
        <div style={{ width: `${props.pct ?? 0}%` }} />
      </div>
      <div className="row secondary" style={{ fontSize: 12 }}>
        {overall.count > 1 && (
          <span>
            Item {overall.index} of {overall.count}
          </span>
        )}
        {current && <span title={current.path}>{shortenPath(current.path)}</span>}
      </div>
      {props.waitingForSpace && <SpaceBanner progress={current?.progressData} onStop={props.onStop} />}
    </div>
  );
}
