import { AlertTriangle, Info, RotateCw, Search, Star, Zap } from "lucide-react";
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { bridge } from "../bridge";
import { CountUpBytes } from "../components/CountUp";
import { FolderBanner, hasPrivacyGrants, permissionMissing, probePermissions } from "../components/ShellParts";
import {
  applyEstimateEvent,
  bareRecord,
  LEVELS,
  LOADING_ESTIMATE,
  photoFigures,
  type LevelEstimateState,
} from "../estimates";
import { formatBytes, formatCount, shortenPath } from "../format";
import { isHelperPath } from "../queue";
import { cachedScanEstimate } from "../page";
import {
  handOverPaths,
  initialScanner,
  newScanId,
  SCAN_ROOTS,
  scannerReducer,
  type ScanKind,
  type ScannerState,
} from "../scanner-state";
import { readLevel } from "../storage";

interface Props {
  outputFormat: string;
  setFileCompressionEnabled: (v: boolean) => void;
  setImageCompressionEnabled: (v: boolean) => void;
  onHandOver: (paths: string[]) => void;
  onBusy: (busy: boolean) => void;
  requestPermissions: (cb?: () => void) => void;
  autoscan?: boolean;
}

interface Tile {
  figure: number | null;
  placeholder: boolean;
  caption: string | null;
  tooltip?: string;
  retry: boolean;
}

export function savingsTile(state: ScannerState, level: number, outputFormat: string): Tile {
  const scanning = state.phase === "scanning" || state.phase === "stopping";
  const est = state.estimate;
  if (state.phase === "failed")
    return { figure: null, placeholder: false, caption: "Savings aren't available: the scan failed.", retry: false };
  if (est.status === "unsupported")
    return { figure: null, placeholder: false, caption: "Savings estimates aren't available on this system.", retry: false };
  if (est.status === "error")
    return {
      figure: null,
      placeholder: false,
      caption: "Couldn't estimate savings.",
      tooltip: est.message ?? undefined,
      retry: !scanning,
    };
  if (est.status === "cancelled")
    return { figure: null, placeholder: false, caption: "Estimate stopped.", retry: !scanning };
  if (est.status === "done") {
    const lv = est.levels[level];
    if (!lv || est.files === 0) return { figure: 0, placeholder: false, caption: "No compressible files found.", retry: false };
    const format = outputFormat === "original" ? "jpeg" : outputFormat;
    const photos = photoFigures(est.photos, format, level)?.savedBytes ?? 0;
    return { figure: lv.savedBytes + photos, placeholder: false, caption: null, retry: false };
  }
  const live = est.live[level];
  // Nothing saved so far while the scan goes on is no figure yet, not a result of 0.
  return live === undefined || (scanning && !(live > 0))
    ? { figure: null, placeholder: true, caption: null, retry: false }
    : { figure: live, placeholder: false, caption: null, retry: false };
}

function PermissionsBanner({ onSetUp, scanned }: { onSetUp: () => void; scanned: string[] }) {
  const [show, setShow] = useState(false);
  // Off macOS the helper is the only thing that could be missing, and only places it works on
  // need it.
  const asks = hasPrivacyGrants(bridge().platform) || scanned.some(isHelperPath);
  useEffect(() => {
    if (!asks) return;
    let live = true;
    probePermissions().then((p) => {
      if (live) setShow(permissionMissing(p, bridge().platform));
    });
    return () => {
      live = false;
    };
  }, [asks]);
  if (!show || !asks) return null;
  return (
    <div className="banner">
      <Info size={18} />
      <div className="text">
        <strong>Some apps and folders need extra permissions to shrink.</strong> This estimate may include them.
      </div>
      <button className="btn" onClick={onSetUp}>
        Set Up
      </button>
    </div>
  );
}

export function Scanner(props: Props) {
  const { onBusy, outputFormat } = props;
  const [state, dispatch] = useReducer(scannerReducer, initialScanner);
  const stateRef = useRef(state);
  stateRef.current = state;
  const [level] = useState(readLevel);
  const [hover, setHover] = useState<ScanKind | null>(null);
  const [reclaimReady, setReclaimReady] = useState(false);
  const handOverCopy = useRef<{ scanId: string; state: LevelEstimateState } | null>(null);

  const scanning = state.phase === "scanning" || state.phase === "stopping";

  useEffect(() => {
    cachedScanEstimate.drop();
    bridge().abortScan().catch(() => {});
    return () => {
      if (!cachedScanEstimate.isLoading()) bridge().abortScan().catch(() => {});
    };
  }, []);

  useEffect(() => {
    onBusy(scanning);
  }, [scanning, onBusy]);
  useEffect(() => () => onBusy(false), [onBusy]);

  useEffect(() => {
    if (scanning || state.phase === "idle") {
      setReclaimReady(false);
      return;
    }
    const t = window.setTimeout(() => setReclaimReady(true), 700);
    return () => window.clearTimeout(t);
  }, [scanning, state.phase]);

  const onEstimate = useCallback((record: any) => {
    dispatch({ type: "estimateMessage", record });
    const bare = bareRecord(record);
    const copy = handOverCopy.current;
    if (copy && copy.scanId === record.scanId && copy.state.status === "loading") {
      copy.state = bare.kind === "cancelled" ? { ...copy.state, status: "error" } : applyEstimateEvent(copy.state, bare);
    }
    cachedScanEstimate.update(record.scanId, bare);
  }, []);

  const startScan = useCallback(
    (kind: ScanKind) => {
      const phase = stateRef.current.phase;
      if (phase === "scanning" || phase === "stopping") return;
      const scanId = newScanId();
      const paths = SCAN_ROOTS[kind];
      dispatch({ type: "start", scanId, kind, paths });
      handOverCopy.current = { scanId, state: LOADING_ESTIMATE };
      bridge()
        .startScan(scanId, paths, LEVELS, false, (record) => dispatch({ type: "scanMessage", record }), onEstimate)
        .catch((err) => dispatch({ type: "invokeFailed", scanId, message: String(err) }));
    },
    [onEstimate],
  );

  useEffect(() => {
    if (!props.autoscan) return;
    const t = window.setTimeout(() => startScan("quick"), 300);
    return () => window.clearTimeout(t);
  }, [props.autoscan, startScan]);

  const endEarly = () => {
    if (!state.scanId) return;
    dispatch({ type: "stopRequested", scanId: state.scanId });
    bridge().cancelScan(state.scanId).catch(() => {});
  };

  const startNew = () => {
    bridge().abortScan().catch(() => {});
    dispatch({ type: "reset" });
  };

  const retry = () => {
    const scanId = state.scanId;
    if (!scanId) return;
    dispatch({ type: "estimateRetry", scanId });
    handOverCopy.current = { scanId, state: LOADING_ESTIMATE };
    bridge()
      .estimateScan(scanId, LEVELS, false, onEstimate)
      .catch((err) => dispatch({ type: "estimateFailed", scanId, message: String(err) }));
  };

  const paths = handOverPaths(state.result);
  const reclaim = () => {
    if (!reclaimReady) return;
    const copy = handOverCopy.current;
    if (copy && copy.scanId === state.scanId && copy.state.status !== "error" && state.result && !state.result.partial) {
      cachedScanEstimate.publish(copy.scanId, paths, LEVELS, false, copy.state);
    }
    props.setFileCompressionEnabled(true);
    props.setImageCompressionEnabled(true);
    props.onHandOver(paths);
  };

  const tile = savingsTile(state, level, outputFormat);
  const rootIndex = state.progress?.rootIndex ?? 0;
  const currentRoot = state.paths[rootIndex] ?? state.paths[0] ?? "";
  const totals = state.result?.totals;
  const dataScanned = formatBytes(totals?.bytes ?? state.progress?.bytes ?? 0);
  const filesAnalyzed = formatCount(totals?.files ?? state.progress?.files ?? 0);
  const privacyBlocked = totals?.privacyBlocked ?? 0;

  let title: string;
  if (state.phase === "stopping") title = "Ending Scan…";
  else if (state.phase === "scanning") title = state.kind === "full" ? "Full Scan in Progress..." : "Quick Scan in Progress...";
  else if (state.phase === "failed") title = "Scan Failed";
  else if (state.result?.partial) title = "Scan Ended Early";
  else title = "Scan Complete!";
  const colour = scanning
    ? "var(--accent-primary)"
    : state.phase === "failed"
      ? "var(--error)"
      : state.result?.partial
        ? "var(--warning)"
        : "var(--success)";
  const TitleIcon = scanning ? Search : state.phase === "failed" ? AlertTriangle : Zap;

  return (
    <div>
      <div className="header drag">
        <h1>Smart Scanner</h1>
        <p>See how much space you could get back. Scanning doesn't change anything.</p>
      </div>
      {privacyBlocked > 0 ? (
        <FolderBanner count={privacyBlocked} onGrant={() => props.requestPermissions()} />
      ) : (
        state.phase === "done" && (
          <PermissionsBanner onSetUp={() => props.requestPermissions()} scanned={paths} />
        )
      )}
      {state.phase === "idle" ? (
        <>
          <div className="scan-cards">
            <button
              className={`scan-card${hover === "quick" ? " hover" : ""}`}
              onMouseEnter={() => setHover("quick")}
              onMouseLeave={() => setHover(null)}
              onClick={() => startScan("quick")}
            >
              <span className="ribbon">★ Recommended</span>
              <Zap size={28} color="var(--accent-primary)" />
              <h3>
                Quick Scan <span className="badge">Fastest</span>
              </h3>
              <p>
                {/* Off macOS the quick scan's folder of apps is not where programs live. */}
                {hasPrivacyGrants(bridge().platform)
                  ? "Checks your apps, Documents, Downloads and Pictures. The quickest way to see what you could save."
                  : "Checks your Documents, Downloads and Pictures. The quickest way to see what you could save."}
              </p>
            </button>
            <button
              className={`scan-card${hover === "full" ? " hover" : ""}`}
              onMouseEnter={() => setHover("full")}
              onMouseLeave={() => setHover(null)}
              onClick={() => startScan("full")}
            >
              <Star size={28} color="var(--warning)" />
              <h3>
                Full Scan <span className="badge">Biggest Savings</span>
              </h3>
              <p>Checks your whole disk for everything that could be shrunk. Can take several minutes.</p>
            </button>
          </div>
          <div className="info-line">
            <Info size={16} /> Click on a scan type to start scanning.
          </div>
        </>
      ) : (
        <div className="card" data-testid="scan-result">
          <h2 className="result-title" style={{ color: colour }}>
            <TitleIcon size={22} className={scanning ? "spin" : undefined} /> {title}
          </h2>
          {scanning && <div className="secondary">Scanning {shortenPath(currentRoot)}</div>}
          {state.phase === "failed" && <div className="error-line">{state.failure}</div>}
          <div className="tiles">
            <div className="tile" data-testid="tile-savings">
              <div className="label">Estimated Savings</div>
              <div className="value">
                {tile.figure !== null ? (
                  <CountUpBytes value={Math.round(tile.figure)} />
                ) : tile.placeholder ? (
                  <span className="placeholder" />
                ) : (
                  "–"
                )}
              </div>
              {/* Its line is kept when it goes, so that the card does not jump. */}
              <div
                className="muted tile-note"
                aria-hidden={!(state.phase === "done" && state.estimate.status === "loading")}
                style={{ visibility: state.phase === "done" && state.estimate.status === "loading" ? "visible" : "hidden" }}
              >
                Finalizing…
              </div>
            </div>
            <div className="tile">
              <div className="label">Data Scanned</div>
              <div className="value">{dataScanned}</div>
            </div>
            <div className="tile">
              <div className="label">Files Analyzed</div>
              <div className="value">{filesAnalyzed}</div>
            </div>
          </div>
          {tile.caption && (
            <div className="caption" data-testid="tile-caption">
              <span title={tile.tooltip}>{tile.caption}</span>
              {tile.retry && (
                <button className="btn" onClick={retry}>
                  <RotateCw size={14} /> Retry
                </button>
              )}
            </div>
          )}
          <div className="row" style={{ marginTop: 18 }}>
            {scanning ? (
              <button className="btn" disabled={state.phase === "stopping"} onClick={endEarly}>
                End Scan Early
              </button>
            ) : (
              <>
                <button className="btn primary" disabled={paths.length === 0} onClick={reclaim}>
                  Reclaim Space Now
                </button>
                <button className="btn" onClick={startNew}>
                  Start New Scan
                </button>
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
