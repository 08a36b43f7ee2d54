// The queue of the Compress and Decompress screens and the figures drawn from it.

import { randomBase36 } from "./scanner-state";
import { formatMB } from "./format";

export type ItemStatus = "pending" | "processing" | "done" | "failed" | "stopped";

export interface Progress {
  phase?: string;
  percentage?: number;
  bytesDone?: number;
  bytesTotal?: number;
  processedMB?: number;
  savingsMB?: number;
  skippedMB?: number;
  compressedCount?: number;
  skippedCount?: number;
  failedCount?: number;
  alreadyCompressedCount?: number;
  totalFiles?: number;
  privacyBlockedCount?: number;
  globalSavingsMB?: number;
  sudoFailed?: boolean;
  spaceNeededBytes?: number;
  spaceFreeBytes?: number;
  spaceTotalBytes?: number;
  /** The next file's own need, without the reserve the run keeps free beside it. */
  spaceFileNeedBytes?: number;
  /** The backend's own words for the wait, shown as given when it sends them. */
  spaceWaitText?: string;
  /** "Could not read PATH: WHY", one per root, folder or entry the walk could not read. */
  readErrors?: unknown;
  /** The first files that failed, each with why. */
  failures?: unknown;
  /** Whether the run's account is an administrator, to whom the helper changes other accounts' files. */
  administrator?: boolean;
  [key: string]: unknown;
}

export interface QueueItem {
  id: string;
  path: string;
  mode: "compress" | "restore";
  status: ItemStatus;
  progressData: Progress | null;
  run?: number;
  /** Why the backend refused the item's run as a whole. */
  error?: string;
}

export type MeasureEntry =
  | { state: "measuring"; measureId: string }
  | { state: "done"; path: string; bytes: number; files: number; status: string; message?: string }
  | { state: "failed" };

export const isFinal = (s: ItemStatus) => s === "done" || s === "failed" || s === "stopped";

export function addPaths(queue: QueueItem[], paths: string[], mode: "compress" | "restore"): QueueItem[] {
  const pending = new Set(queue.filter((i) => i.status === "pending").map((i) => i.path));
  const ids = new Set(queue.map((i) => i.id));
  const added: QueueItem[] = [];
  for (const path of new Set(paths)) {
    if (pending.has(path)) continue;
    let id: string;
    do id = randomBase36(10);
    while (ids.has(id));
    ids.add(id);
    added.push({ id, path, mode, status: "pending", progressData: null });
  }
  return added.length ? [...queue, ...added] : queue;
}

export function newMeasureId(now = Date.now()): string {
  return `m${now.toString(36)}${randomBase36(6)}`;
}

export function isFinalPayload(p: Progress): boolean {
  return p.percentage === 100 || (!!p.bytesTotal && p.bytesDone === p.bytesTotal);
}

export interface OverallProgress {
  count: number;
  index: number;
  doneBytes: number;
  totalBytes: number | null;
  fraction: number | null;
}

export function measuredBytes(entry: MeasureEntry | undefined): number | null {
  return entry?.state === "done" ? entry.bytes : null;
}

export function overallProgress(
  queue: QueueItem[],
  measures: Map<string, MeasureEntry>,
  running: boolean,
  runNumber: number,
): OverallProgress {
  const items = running ? queue.filter((i) => !isFinal(i.status) || i.run === runNumber) : [];
  let doneBytes = 0;
  let totalBytes = 0;
  let known = true;
  let finished = 0;
  for (const item of items) {
    const measured = measuredBytes(measures.get(item.path));
    const pd = item.progressData;
    if (isFinal(item.status)) {
      finished += 1;
      const size = pd?.bytesTotal ?? measured ?? 0;
      doneBytes += size;
      totalBytes += size;
    } else if (item.status === "processing" && pd && typeof pd.bytesTotal === "number") {
      doneBytes += Math.min(pd.bytesDone ?? 0, pd.bytesTotal);
      totalBytes += pd.bytesTotal;
    } else if (measured !== null) {
      totalBytes += measured;
    } else {
      known = false;
    }
  }
  const count = items.length;
  return {
    count,
    index: Math.min(count, finished + 1),
    doneBytes,
    totalBytes: known ? totalBytes : null,
    fraction: known && totalBytes > 0 ? Math.min(1, doneBytes / totalBytes) : null,
  };
}

export interface EtaSample {
  t: number;
  b: number;
}

/**
 * Adds a sample and answers the remaining seconds, or null to keep the estimate shown. There is a
 * rate only once the bytes have moved twice: until they move at all the window holds just the
 * latest moment, so that the walk and the start of the first files, which move no bytes, do not
 * count as slow work.
 */
export function etaStep(
  samples: EtaSample[],
  now: number,
  doneBytes: number,
  totalBytes: number,
): { samples: EtaSample[]; seconds: number | null } {
  let next = samples.length && doneBytes < samples[samples.length - 1].b ? [] : [...samples];
  if (next.every((s) => s.b === doneBytes)) next = [];
  next.push({ t: now, b: doneBytes });
  while (next.length > 2 && now - next[0].t > 30000) next = next.slice(1);
  const first = next[0];
  const last = next[next.length - 1];
  const span = last.t - first.t;
  const gain = last.b - first.b;
  let moves = 0;
  for (let i = 1; i < next.length; i++) if (next[i].b > next[i - 1].b) moves += 1;
  if (moves >= 2 && span >= 3000 && gain > 0) {
    return { samples: next, seconds: Math.max(0, (totalBytes - last.b) / (gain / span) / 1000) };
  }
  return { samples: next, seconds: null };
}

export function itemPercentage(item: QueueItem): number {
  const pd = item.progressData;
  if (!pd) return 0;
  if (pd.bytesTotal && pd.bytesTotal > 0 && typeof pd.bytesDone === "number")
    return Math.min(100, Math.floor((pd.bytesDone / pd.bytesTotal) * 100));
  return Math.round(pd.percentage ?? 0);
}

export function savedText(pd: Progress | null): string | null {
  const saved = pd?.savingsMB ?? 0;
  if (!pd || !saved) return null;
  const processed = pd.processedMB ?? 0;
  const p = processed ? Math.round((saved / processed) * 100) : 0;
  let text = `${saved < 0 ? "Used" : "Saved"} ${formatMB(Math.abs(saved))}`;
  if (p !== 0) text += ` (${Math.abs(p)}%)`;
  return text;
}

export const MAX_ROWS = 250;

export function visibleRows(queue: QueueItem[], running: boolean): QueueItem[] {
  const finished = queue.filter((i) => isFinal(i.status));
  const pending = queue.filter((i) => i.status === "pending");
  if (!running && finished.length === 0) return queue;
  const newestFirst = [...finished].reverse();
  if (!running && pending.length === 0) return newestFirst;
  return [...newestFirst, ...queue.filter((i) => i.status === "processing"), ...pending];
}

/** A path whose files the backend works on through the privileged helper. */
export function isHelperPath(p: string): boolean {
  return p === "/" || p.startsWith("/Applications") || p.startsWith("/System") || p.startsWith("/Library");
}

export function needsHelper(queue: QueueItem[]): boolean {
  return queue.some((i) => isHelperPath(i.path));
}

/**
 * The helper-failure record holds only `sudoFailed` and no `phase`: it is a flag, not a progress
 * report, so an item keeps the counters it had.
 */
export function isProgressReport(p: Progress): boolean {
  return typeof p.phase === "string";
}

export interface Totals {
  processedMB: number;
  savingsMB: number;
  compressedCount: number;
  skippedCount: number;
  skippedMB: number;
  failedCount: number;
  alreadyCompressedCount: number;
  privacyBlockedCount: number;
}

export function queueTotals(queue: QueueItem[]): Totals {
  const t: Totals = {
    processedMB: 0,
    savingsMB: 0,
    compressedCount: 0,
    skippedCount: 0,
    skippedMB: 0,
    failedCount: 0,
    alreadyCompressedCount: 0,
    privacyBlockedCount: 0,
  };
  for (const item of queue) {
    const pd = item.progressData;
    if (!pd) continue;
    for (const k of Object.keys(t) as Array<keyof Totals>) {
      const v = pd[k];
      if (typeof v === "number" && Number.isFinite(v)) t[k] += v;
    }
  }
  return t;
}
