// The texts and figures the Compress screen derives from its estimate, queue and run.

import { photoFigures, type LevelEstimateState } from "../../estimates";
import { countNoun, formatBytes, formatDuration } from "../../format";
import { isFinal, type QueueItem } from "../../queue";

export interface Figures {
  savedBytes: number;
  seconds: number;
}

export function savingsPhrase(bytes: number): string {
  return bytes <= 0 ? "Not much to save" : `Saves about ${formatBytes(bytes)}`;
}

export function levelFigures(estimate: LevelEstimateState, lv: number): Figures | null {
  const f = estimate.levels[lv];
  return f ? { savedBytes: f.savedBytes, seconds: f.predictedSeconds ?? 0 } : null;
}

export function photoFormatFigures(estimate: LevelEstimateState, format: string, level: number): Figures | null {
  const photos = estimate.photos;
  if (!photos) return null;
  if (photos.files === 0) return { savedBytes: 0, seconds: 0 };
  return photoFigures(photos, format, level);
}

/** The action panel's line for the chosen pair, or null while its figures are missing. */
export function summaryLine(
  estimate: LevelEstimateState,
  c: { fileOn: boolean; imageOn: boolean; level: number; outputFormat: string },
): string | null {
  if (!c.fileOn && !c.imageOn) return null;
  const zero = { savedBytes: 0, seconds: 0 };
  const fileFigs = c.fileOn ? levelFigures(estimate, c.level) : zero;
  const photoChoice = c.imageOn
    ? photoFormatFigures(estimate, c.outputFormat === "jxl" ? "jxl" : "jpeg", c.level)
    : zero;
  const photosPending = !photoChoice && estimate.status === "done" && c.fileOn;
  if (!fileFigs || !(photoChoice || photosPending)) return null;
  const saved = fileFigs.savedBytes + (photoChoice?.savedBytes ?? 0);
  const secs = fileFigs.seconds + (photoChoice?.seconds ?? 0);
  return `${savingsPhrase(saved)}${photosPending ? " plus photos" : ""} · ${formatDuration(secs)}`;
}

/** The progress strip's status text. */
export function runStatus(s: { waitingForSpace: boolean; paused: boolean; pct: number | null; eta: number | null }): string {
  if (s.waitingForSpace) return "Waiting for space";
  if (s.paused) return s.pct === null ? "Paused" : `Paused · ${s.pct}%`;
  if (s.pct === null) return "Getting ready…";
  return s.eta !== null ? `${s.pct}% · ${formatDuration(s.eta)} left` : `${s.pct}%`;
}

/** The files that the items of a run left as they were. */
export function runSkippedCount(queue: QueueItem[], run: number): number {
  let n = 0;
  for (const i of queue)
    if (i.run === run && isFinal(i.status)) {
      const c = i.progressData?.skippedCount;
      if (typeof c === "number" && Number.isFinite(c) && c > 0) n += c;
    }
  return n;
}

/**
 * What the end of a run says about the files it left as they were. The progress tells only how
 * many; the reasons given are the ones that leave a file alone for this account.
 */
export function skippedText(count: number, root: boolean): string {
  const lead = count === 1 ? "1 file was left as it is" : `${countNoun(count, "file")} were left as they are`;
  const them = count === 1 ? "it" : "them";
  return root
    ? `${lead}: Vortle leaves a file alone when another program is using it or it changes while Vortle works on it.`
    : `${lead}: your account cannot change ${them}, or another program was using ${them}.`;
}
