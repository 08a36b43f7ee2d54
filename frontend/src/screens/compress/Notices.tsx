// The screen's notices about the helper and about files a run left as they were.

import { AlertTriangle, Info } from "lucide-react";
import { formatMB } from "../../format";
import { skippedText, type HelperAdvice, type SkippedReasons } from "./figures";
import { FAILURES_LISTED, failuresLead, failuresNotListed, type RunFailures } from "./outcomes";

const grouped = new Intl.NumberFormat("en-US");

/** Before a run: paths that need the helper while it is not there; after one: a helper that failed. */
export function HelperBanner(props: { failure: boolean; skippedMB: number; root: boolean; onSetUp: () => void }) {
  return (
    <div className="banner warn" role="status" data-testid="helper-banner">
      <Info size={18} />
      <div className="text">
        {props.failure ? (
          props.root ? (
            <>{formatMB(props.skippedMB, true)} of files were skipped because the Vortle helper could not be reached.</>
          ) : (
            <>
              {formatMB(props.skippedMB, true)} of files were skipped because they need{" "}
              <strong>extra permissions.</strong>
            </>
          )
        ) : (
          <strong>Some of these items need the Vortle helper.</strong>
        )}
      </div>
      <button className="btn" onClick={props.onSetUp}>
        {props.failure ? "Fix Now" : "Set Up"}
      </button>
    </div>
  );
}

/** After a run that left files as they were: how many, why, and the helper where it would help. */
export function SkippedNotice(props: {
  count: number;
  reasons?: SkippedReasons | null;
  root: boolean;
  advice: HelperAdvice | null;
  onSetUp: () => void;
}) {
  const reasons = props.reasons ?? null;
  return (
    <div className="banner warn" role="status" data-testid="skipped-notice">
      <Info size={18} />
      <div className="text">
        {skippedText(props.count, props.root, reasons)}
        {props.advice && ` ${props.advice.text}`}
      </div>
      {props.advice?.setUp && (
        <button className="btn" onClick={props.onSetUp}>
          Set Up
        </button>
      )}
    </div>
  );
}

/** After a run with failures: how many, and the first of them with their reasons. */
export function FailedNotice({ failures, restore }: { failures: RunFailures; restore: boolean }) {
  const lead = failuresLead(failures, restore);
  if (!lead) return null;
  const shown = failures.lines.slice(0, FAILURES_LISTED);
  const more = failuresNotListed(failures, shown.length);
  return (
    <div className="banner error" role="status" data-testid="failed-notice">
      <AlertTriangle size={18} />
      <div className="text">
        <div>{lead}</div>
        {shown.length > 0 && (
          <ul className="failure-list selectable">
            {shown.map((line, i) => (
              <li key={i} title={line}>
                {line}
              </li>
            ))}
          </ul>
        )}
        {more > 0 && shown.length > 0 && <div>…and {grouped.format(more)} more.</div>}
      </div>
    </div>
  );
}
