// The texts and figures the Compress screen derives from its estimate, queue and run.

import { photoFigures, type LevelEstimateState } from "../../estimates";
import { countNoun, formatBytes, formatDuration } from "../../format";
import { helperRunning } from "../../helperState";
import { isFinal, type Progress, type QueueItem } from "../../queue";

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

/** What the run keeps free beside a file's own need, as the progress's `spaceNeededBytes` counts it. */
export const SPACE_RESERVE_BYTES = 268435456;

const byteCount = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

/**
 * The disk-full banner's words: the backend's own when it sends them; else the file's own need,
 * the free space the run waits for and that it tries again by itself. Waiting cannot help only
 * where the file alone needs more than the whole volume.
 */
export function spaceWaitText(p: Progress | null | undefined): { text: string; freeNow: string | null } {
  if (typeof p?.spaceWaitText === "string" && p.spaceWaitText.trim()) return { text: p.spaceWaitText.trim(), freeNow: null };
  const waitsFor = byteCount(p?.spaceNeededBytes);
  const own =
    typeof p?.spaceFileNeedBytes === "number" && Number.isFinite(p.spaceFileNeedBytes)
      ? byteCount(p.spaceFileNeedBytes)
      : Math.max(0, waitsFor - SPACE_RESERVE_BYTES);
  const total = byteCount(p?.spaceTotalBytes);
  const freeNow = `${formatBytes(byteCount(p?.spaceFreeBytes))} free now.`;
  if (total > 0 && own > total)
    return {
      text: `Not enough free space, and there never will be: the next file needs ${formatBytes(own)}, more than this whole disk holds (${formatBytes(total)}), so waiting won't help. The run still tries it again by itself at least once a minute until you stop it.`,
      freeNow,
    };
  return {
    text: `Not enough free space. The next file needs ${formatBytes(own)}; the run waits for ${formatBytes(waitsFor)} free, to keep room to spare. It tries again by itself at least once a minute until space is freed or you stop it.`,
    freeNow,
  };
}

export interface HelperAdvice {
  text: string;
  /** Whether setting the helper up would help this account. */
  setUp: boolean;
}

/**
 * What a notice of skipped files says about the helper, asked once the run ended: nothing while
 * it runs, for root, or when its state could not be read; else what it does for this account,
 * which changes other accounts' files through it only as an administrator.
 */
export function helperAdvice(a: {
  reasons: SkippedReasons | null;
  root: boolean;
  /** The helper's state asked after the run, or null while unknown. */
  helper: string | null;
  /** From the run's progress; null when it did not say. */
  administrator: boolean | null;
}): HelperAdvice | null {
  if (a.root || a.helper === null || helperRunning(a.helper) || !helperCouldHelp(a.reasons)) return null;
  if (a.administrator === false)
    return { text: "Files that belong to other accounts can be changed only by an administrator, through the Vortle helper.", setUp: false };
  if (a.administrator === true)
    return { text: "The Vortle helper is not running: once it runs, it changes files that belong to other accounts for you, as an administrator.", setUp: true };
  return { text: "The Vortle helper can change files that belong to other accounts, for administrators only.", setUp: true };
}

/** Whether the run's account is an administrator, as its finished items' progress said. */
export function runAdministrator(queue: QueueItem[], run: number): boolean | null {
  for (const i of queue)
    if (i.run === run && isFinal(i.status) && typeof i.progressData?.administrator === "boolean") return i.progressData.administrator;
  return null;
}
