// Estimate records and the state built from them, shared by the Scanner and the Compress screen,
// the page-wide hand-over of a scan's estimate, and the chain that orders estimate calls.

export const LEVELS = [3, 7, 9];

export interface LevelFigures {
  savedBytes: number;
  savedBytesStderr: number;
  predictedSeconds: number | null;
}

export interface PhotoRecord {
  files: number;
  photoBytes: number;
  jxlSavedBytes: number;
  jpegSavedBytes: number;
  jxlSeconds: number | null;
  jpegSeconds: Array<{ level: number; seconds: number | null }>;
}

export interface LevelEstimateState {
  status: "idle" | "loading" | "done" | "error";
  levels: Record<number, LevelFigures>;
  files?: number;
  eligibleBytes?: number;
  photos?: PhotoRecord;
}

export type EstimateRecord = { kind: string; [key: string]: any };

export const IDLE_ESTIMATE: LevelEstimateState = { status: "idle", levels: {} };
export const LOADING_ESTIMATE: LevelEstimateState = { status: "loading", levels: {} };

export function applyEstimateEvent(
  state: LevelEstimateState,
  record: EstimateRecord,
): LevelEstimateState {
  switch (record.kind) {
    case "walked":
      return { ...state, files: record.files, eligibleBytes: record.eligibleBytes };
    case "level":
      return {
        ...state,
        levels: {
          ...state.levels,
          [record.level]: {
            savedBytes: record.savedBytes,
            savedBytesStderr: record.savedBytesStderr,
            predictedSeconds: record.predictedSeconds,
          },
        },
      };
    case "photos": {
      const { kind: _kind, ...photos } = record;
      return { ...state, photos: photos as PhotoRecord };
    }
    case "done":
      return { ...state, status: "done" };
    case "error":
      console.error("Estimate failed:", record.message);
      return { ...state, status: "error" };
    case "cancelled":
      return state.status === "loading" ? { ...state, status: "done" } : state;
    default:
      return state;
  }
}

export function estimateKey(paths: string[], levels: number[], recompress: boolean): string {
  const sorted = [...paths].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify([sorted, levels, recompress]);
}

export function photoFigures(
  photos: PhotoRecord | null | undefined,
  format: string,
  level: number,
): { savedBytes: number; seconds: number } | null {
  if (!photos || photos.files === 0) return null;
  if (format === "jxl") return { savedBytes: photos.jxlSavedBytes, seconds: photos.jxlSeconds ?? 0 };
  const entry = photos.jpegSeconds?.find((e) => e.level === level);
  return { savedBytes: photos.jpegSavedBytes, seconds: entry?.seconds ?? 0 };
}

/** Strips the scan framing (`scanId`, `seq`) from a scan's estimate record. */
export function bareRecord(record: EstimateRecord): EstimateRecord {
  const { scanId: _s, seq: _q, ...rest } = record;
  return rest as EstimateRecord;
}

export interface CachedEstimate {
  key: string;
  scanId: string;
  state: LevelEstimateState;
}

/** The one estimate per page that a finished scan hands to the Compress screen. */
export class CachedScanEstimate {
  value: CachedEstimate | null = null;
  private subscribers = new Set<(value: CachedEstimate | null) => void>();

  constructor(private abortScan: () => Promise<unknown>) {}

  subscribe(fn: (value: CachedEstimate | null) => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(value: CachedEstimate | null): void {
    this.value = value;
    for (const fn of [...this.subscribers]) fn(value);
  }

  publish(
    scanId: string,
    paths: string[],
    levels: number[],
    recompress: boolean,
    state: LevelEstimateState,
  ): void {
    this.set({ key: estimateKey(paths, levels, recompress), scanId, state });
  }

  update(scanId: string, record: EstimateRecord): void {
    const v = this.value;
    if (!v || v.scanId !== scanId || v.state.status !== "loading") return;
    if (record.kind === "error" || record.kind === "cancelled") this.set(null);
    else this.set({ ...v, state: applyEstimateEvent(v.state, record) });
  }

  isLoading(): boolean {
    return this.value?.state.status === "loading";
  }

  drop(): void {
    if (this.isLoading()) this.abortScan().catch(() => {});
    this.set(null);
  }
}

/**
 * Runs estimate steps one after another: a start step goes on as soon as its call is made, an
 * abort step waits for its answer, so no estimate starts before every earlier abort was answered.
 */
export class EstimateChain {
  private tail: Promise<unknown> = Promise.resolve();

  append(step: () => Promise<unknown> | void): Promise<unknown> {
    this.tail = this.tail.then(step).catch(() => {});
    return this.tail;
  }
}
