// What a finished item and a finished run tell beyond their savings: the files that failed, with
// the reasons the progress gave, and a root that is no file or folder at all.

import { countNoun } from "../../format";
import { isFinal, type MeasureEntry, type Progress, type QueueItem } from "../../queue";

/** How many of the lines a notice lists before it says how many more there are. */
export const FAILURES_LISTED = 5;

function positive(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

export function failedFiles(pd: Progress | null | undefined): number {
  return positive(pd?.failedCount);
}

/**
 * The files that failed, one line each: the progress's named failures (the roots and entries the
 * walk left undone, then the files, each with why), or where it names none, the texts of what the
 * walk could not read.
 */
export function failureLines(pd: Progress | null | undefined): string[] {
  const lines: string[] = [];
  if (Array.isArray(pd?.failures))
    for (const f of pd.failures) {
      const { path, reason } = (f ?? {}) as { path?: unknown; reason?: unknown };
      if (typeof path === "string" && path && typeof reason === "string" && reason) lines.push(`${path}: ${reason}`);
    }
  // The named failures hold what the walk could not read too: its texts would say it twice.
  if (lines.length === 0 && Array.isArray(pd?.readErrors))
    for (const e of pd.readErrors) if (typeof e === "string" && e.trim()) lines.push(e);
  return lines;
}

/** The reason the progress gave for the item's own path, when the root itself failed. */
function rootFailure(item: QueueItem): string | null {
  const pd = item.progressData;
  if (Array.isArray(pd?.failures))
    for (const f of pd.failures) {
      const { path, reason } = (f ?? {}) as { path?: unknown; reason?: unknown };
      if (path === item.path && typeof reason === "string" && reason) return reason;
    }
  const lead = `Could not read ${item.path}: `;
  if (Array.isArray(pd?.readErrors))
    for (const e of pd.readErrors) if (typeof e === "string" && e.startsWith(lead) && e.length > lead.length) return e.slice(lead.length);
  return null;
}

export interface RunFailures {
  /** Files that failed, as the progress counted them. */
  files: number;
  /** Items whose run the backend refused as a whole. */
  items: number;
  lines: string[];
}

/** The failures of the finished items of one run. */
export function runFailures(queue: QueueItem[], run: number): RunFailures {
  const out: RunFailures = { files: 0, items: 0, lines: [] };
  for (const i of queue) {
    if (i.run !== run || !isFinal(i.status)) continue;
    if (i.status === "failed") {
      out.items += 1;
      out.lines.push(i.error ? `${i.path}: ${i.error}` : i.path);
      continue;
    }
    out.files += failedFiles(i.progressData);
    out.lines.push(...failureLines(i.progressData));
  }
  return out;
}

/** The notice's lead, or null when nothing failed. */
export function failuresLead(f: RunFailures, restore: boolean): string | null {
  const parts: string[] = [];
  if (f.files > 0) parts.push(`${countNoun(f.files, "file")} failed and ${f.files === 1 ? "was" : "were"} not ${restore ? "restored" : "shrunk"}`);
  if (f.items > 0) parts.push(`${countNoun(f.items, "item")} could not be ${restore ? "restored" : "shrunk"} at all`);
  if (!parts.length) return null;
  return parts.join(", and ") + (f.lines.length ? ":" : ".");
}

/** How many failures the notice does not list: counted ones beyond the lines shown. */
export function failuresNotListed(f: RunFailures, listed: number): number {
  return Math.max(0, f.files + f.items - listed);
}

const NOT_A_FILE = "Not a file or folder Vortle can change.";

/**
 * Why a root is no file or folder to work on, when its measure record says so: status "skipped",
 * with the record's message when it sends one.
 */
export function notAFile(measure: MeasureEntry | undefined): string | null {
  if (measure?.state !== "done" || measure.status !== "skipped") return null;
  return measure.message?.trim() ? measure.message : NOT_A_FILE;
}

export interface RowOutcome {
  badge: string;
  /** The badge's colour class. */
  tone: "pending" | "processing" | "done" | "partial" | "failed" | "stopped" | "skipped";
  /** What a finished row says under its path beside the savings, if anything. */
  note: string | null;
}

export function rowOutcome(item: QueueItem, measure: MeasureEntry | undefined, pct: number): RowOutcome {
  switch (item.status) {
    case "pending":
      return { badge: "PENDING", tone: "pending", note: null };
    case "processing":
      return { badge: `${pct}%`, tone: "processing", note: null };
    case "stopped":
      return { badge: "STOPPED", tone: "stopped", note: null };
    case "failed":
      return { badge: "FAILED", tone: "failed", note: item.error ?? null };
  }
  const pd = item.progressData;
  const failed = failedFiles(pd);
  const handled = positive(pd?.compressedCount) + positive(pd?.skippedCount) + positive(pd?.alreadyCompressedCount);
  if (handled === 0) {
    // The root itself failed: its own reason says more than a count.
    const own = rootFailure(item);
    if (own) return { badge: "FAILED", tone: "failed", note: own };
    const why = failed === 0 ? notAFile(measure) : null;
    if (why) return { badge: "SKIPPED", tone: "skipped", note: why };
  }
  if (failed === 0) return { badge: "DONE", tone: "done", note: null };
  const note = `${countNoun(failed, "file")} failed`;
  return handled === 0 ? { badge: "FAILED", tone: "failed", note } : { badge: "PARTLY DONE", tone: "partial", note };
}
