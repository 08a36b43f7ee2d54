// The Scanner's state and the one reducer that applies scan and estimate records to it. Records
// of another scan, and records whose number is not above the last accepted one, change nothing.

import type { LevelFigures, PhotoRecord } from "./estimates";

export type ScanKind = "quick" | "full";
export type ScanPhase = "idle" | "scanning" | "stopping" | "done" | "failed";

export const SCAN_ROOTS: Record<ScanKind, string[]> = {
  quick: ["/Applications", "~/Documents", "~/Downloads", "~/Pictures"],
  full: ["/"],
};

export interface ScanCounters {
  files: number;
  bytes: number;
  privacyBlocked: number;
}

export interface RootResult extends ScanCounters {
  path: string;
  status: string;
}

export interface ScanResult {
  partial: boolean;
  totals: ScanCounters;
  roots: RootResult[];
  estimateSupported: boolean;
  [key: string]: unknown;
}

export interface ScanProgress {
  rootIndex: number;
  files: number;
  bytes: number;
  errors: number;
}

export interface ScanEstimateState {
  seq: number;
  status: "waiting" | "loading" | "done" | "error" | "cancelled" | "unsupported";
  files: number | null;
  eligibleBytes: number | null;
  levels: Record<number, LevelFigures>;
  live: Record<number, number>;
  photos: PhotoRecord | null;
  message: string | null;
}

export interface ScannerState {
  scanId: string | null;
  kind: ScanKind | null;
  paths: string[];
  phase: ScanPhase;
  seq: number;
  progress: ScanProgress | null;
  result: ScanResult | null;
  failure: string | null;
  estimate: ScanEstimateState;
}

export const initialEstimate: ScanEstimateState = {
  seq: 0,
  status: "waiting",
  files: null,
  eligibleBytes: null,
  levels: {},
  live: {},
  photos: null,
  message: null,
};

export const initialScanner: ScannerState = {
  scanId: null,
  kind: null,
  paths: [],
  phase: "idle",
  seq: 0,
  progress: null,
  result: null,
  failure: null,
  estimate: initialEstimate,
};

export type ScannerAction =
  | { type: "start"; scanId: string; kind: ScanKind; paths: string[] }
  | { type: "reset" }
  | { type: "stopRequested"; scanId: string }
  | { type: "scanMessage"; record: any }
  | { type: "estimateMessage"; record: any }
  | { type: "estimateRetry"; scanId: string }
  | { type: "estimateFailed"; scanId: string; message: string }
  | { type: "invokeFailed"; scanId: string; message: string };

const finished = (phase: ScanPhase) => phase === "done" || phase === "failed";

function applyEstimate(est: ScanEstimateState, r: any): ScanEstimateState {
  switch (r.kind) {
    case "partial":
      return { ...est, seq: r.seq, live: { ...est.live, [r.level]: r.savedBytes } };
    case "walked":
      return {
        ...est,
        seq: r.seq,
        status: "loading",
        files: r.files,
        eligibleBytes: r.eligibleBytes,
        message: null,
      };
    case "level":
      return {
        ...est,
        seq: r.seq,
        levels: {
          ...est.levels,
          [r.level]: {
            savedBytes: r.savedBytes,
            savedBytesStderr: r.savedBytesStderr,
            predictedSeconds: r.predictedSeconds,
          },
        },
      };
    case "photos": {
      const { kind: _k, scanId: _s, seq: _q, ...photos } = r;
      return { ...est, seq: r.seq, photos: photos as PhotoRecord };
    }
    case "done":
      return { ...est, seq: r.seq, status: "done" };
    case "error":
      return { ...est, seq: r.seq, status: "error", message: String(r.message ?? "") };
    case "cancelled":
      return { ...est, seq: r.seq, status: "cancelled" };
    default:
      return est;
  }
}

export function scannerReducer(state: ScannerState, action: ScannerAction): ScannerState {
  switch (action.type) {
    case "start":
      return {
        ...initialScanner,
        scanId: action.scanId,
        kind: action.kind,
        paths: action.paths,
        phase: "scanning",
      };
    case "reset":
      return initialScanner;
    case "stopRequested":
      if (action.scanId !== state.scanId || state.phase !== "scanning") return state;
      return { ...state, phase: "stopping" };
    case "scanMessage": {
      const r = action.record;
      if (!r || r.scanId !== state.scanId || !(r.seq > state.seq) || finished(state.phase))
        return state;
      if (r.kind === "progress") {
        return {
          ...state,
          seq: r.seq,
          progress: { rootIndex: r.rootIndex, files: r.files, bytes: r.bytes, errors: r.errors },
        };
      }
      if (r.kind === "finished") {
        const result = r.result as ScanResult;
        const est = state.estimate;
        const status =
          result && result.estimateSupported === false
            ? "unsupported"
            : est.status === "waiting"
              ? "loading"
              : est.status;
        return { ...state, seq: r.seq, phase: "done", result, estimate: { ...est, status } };
      }
      return state;
    }
    case "estimateMessage": {
      const r = action.record;
      const est = state.estimate;
      if (!r || r.scanId !== state.scanId || !(r.seq > est.seq) || est.status === "unsupported")
        return state;
      const next = applyEstimate(est, r);
      return next === est ? state : { ...state, estimate: next };
    }
    case "estimateRetry": {
      const est = state.estimate;
      if (
        action.scanId !== state.scanId ||
        state.phase !== "done" ||
        (est.status !== "error" && est.status !== "cancelled")
      )
        return state;
      return {
        ...state,
        estimate: { ...est, status: "loading", levels: {}, live: {}, photos: null, message: null },
      };
    }
    case "estimateFailed":
      if (action.scanId !== state.scanId || state.estimate.status === "unsupported") return state;
      return { ...state, estimate: { ...state.estimate, status: "error", message: action.message } };
    case "invokeFailed":
      if (action.scanId !== state.scanId || finished(state.phase)) return state;
      return { ...state, phase: "failed", failure: action.message };
  }
}

export function newScanId(now = Date.now()): string {
  return `scan-${now.toString(36)}-${randomBase36(8)}`;
}

export function randomBase36(n: number): string {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  let out = "";
  for (const b of bytes) out += (b % 36).toString(36);
  return out;
}

/** The roots handed to the Compress screen: those walked (fully or partly) that hold data. */
export function handOverPaths(result: ScanResult | null): string[] {
  if (!result) return [];
  return result.roots
    .filter((r) => (r.status === "complete" || r.status === "partial") && r.bytes > 0)
    .map((r) => r.path);
}
