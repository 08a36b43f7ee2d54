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

/** Files left as they are, by the reason the progress gave ("notPermitted", "inUse", ...). */
export type SkippedReasons = Record<string, number>;

/**
 * The reasons the finished items of a run gave for the files they left as they were, or null
 * when none of them told (a progress without the counts).
 */
export function runSkippedReasons(queue: QueueItem[], run: number): SkippedReasons | null {
  let told = false;
  const out: SkippedReasons = {};
  for (const i of queue) {
    if (i.run !== run || !isFinal(i.status)) continue;
    const r = i.progressData?.skippedReasons;
    if (typeof r !== "object" || r === null || Array.isArray(r)) continue;
    told = true;
    for (const [why, n] of Object.entries(r))
      if (typeof n === "number" && Number.isFinite(n) && n > 0) out[why] = (out[why] ?? 0) + n;
  }
  return told ? out : null;
}

const grouped = new Intl.NumberFormat("en-US");

// Why, for one file and for several. Photo faults share one phrase: the user's remedy is the same.
const PHOTO = "photo";
const why: Record<string, [string, string]> = {
  notPermitted: ["your account cannot change it", "your account cannot change them"],
  cantPreserveOwner: ["it belongs to another account", "they belong to other accounts"],
  cantPreserveGroup: ["its group could not be kept", "their group could not be kept"],
  inUse: ["another program was using it", "another program was using them"],
  hardLinked: ["it has more than one name (hard links)", "they have more than one name (hard links)"],
  tooRecent: ["it was changed too recently", "they were changed too recently"],
  originalChanged: ["it changed while Vortle worked on it", "they changed while Vortle worked on them"],
  notRegularFile: ["it is not a regular file", "they are not regular files"],
  dataless: ["its data is not on this disk", "their data is not on this disk"],
  destinationExists: ["a file with its new name exists already", "files with their new names exist already"],
  inLibraryOrPackage: ["it is inside a photo library or package", "they are inside a photo library or package"],
  [PHOTO]: ["the photo cannot be converted without loss", "the photos cannot be converted without loss"],
};
const photoFaults = new Set(["trailingData", "incompleteJpeg", "notTranscodable", "pngSource", "roundTripMismatch", "unsupportedExtension"]);

/** The reasons the helper could overcome: another account's files, or rights this one lacks. */
const helperReasons = new Set(["notPermitted", "cantPreserveOwner", "cantPreserveGroup"]);

/** Whether the helper could have changed some of the files; a reason not known here leaves it possible. */
export function helperCouldHelp(reasons: SkippedReasons | null): boolean {
  if (!reasons || Object.keys(reasons).length === 0) return true;
  return Object.keys(reasons).some((r) => helperReasons.has(r) || !(r in why || photoFaults.has(r)));
}

/**
 * What the end of a run says about the files it left as they were: the reasons the progress
 * gave, and where it gave none, the ones that leave a file alone for this account.
 */
export function skippedText(count: number, root: boolean, reasons: SkippedReasons | null = null): string {
  const lead = count === 1 ? "1 file was left as it is" : `${countNoun(count, "file")} were left as they are`;
  const them = count === 1 ? "it" : "them";
  const groups = new Map<string, number>();
  let known = 0;
  for (const [r, n] of Object.entries(reasons ?? {})) {
    const key = photoFaults.has(r) ? PHOTO : r in why ? r : "";
    if (!key) continue;
    groups.set(key, (groups.get(key) ?? 0) + n);
    known += n;
  }
  if (known > 0 && known <= count) {
    const phrase = (r: string, n: number) => why[r][n === 1 ? 0 : 1];
    const parts = [...groups.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
    if (parts.length === 1 && known === count) return `${lead}: ${phrase(parts[0][0], count)}.`;
    const rest = count - known;
    const lines = parts.map(([r, n]) => `${grouped.format(n)} because ${phrase(r, n)}`);
    if (rest > 0) lines.push(`${grouped.format(rest)} for ${rest === 1 ? "another reason" : "other reasons"}`);
    return `${lead}: ${lines.join("; ")}.`;
  }
  return root
    ? `${lead}: Vortle leaves a file alone when another program is using it or it changes while Vortle works on it.`
    : `${lead}: your account cannot change ${them}, or another program was using ${them}.`;
}
