// The screen's notices about the helper and about files a run left as they were.

import { Info } from "lucide-react";
import { formatMB } from "../../format";
import { helperCouldHelp, skippedText, type SkippedReasons } from "./figures";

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

/** After a run that left files as they were: how many, why, and the helper where it could help. */
export function SkippedNotice(props: {
  count: number;
  reasons?: SkippedReasons | null;
  root: boolean;
  offerHelper: boolean;
  onSetUp: () => void;
}) {
  const reasons = props.reasons ?? null;
  // Files another program held, or that changed, are not the helper's to change.
  const offerHelper = props.offerHelper && helperCouldHelp(reasons);
  return (
    <div className="banner warn" role="status" data-testid="skipped-notice">
      <Info size={18} />
      <div className="text">
        {skippedText(props.count, props.root, reasons)}
        {offerHelper && " The Vortle helper can change files that belong to other accounts."}
      </div>
      {offerHelper && (
        <button className="btn" onClick={props.onSetUp}>
          Set Up
        </button>
      )}
    </div>
  );
}
