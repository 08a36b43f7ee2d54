// Display formatters. Sizes are shown in decimal units (KB, MB, GB of 10^3, 10^6, 10^9 bytes);
// the backend's MB figures count 2^20 bytes.

const MIB = 1048576;

export function shortenPath(path: string | null | undefined): string {
  if (!path) return "";
  let p = path.replace(/^\/Users\/[^/]+(?=\/|$)/, "~").replace(/^[A-Za-z]:\\Users\\[^\\]+(?=\\|$)/, "~");
  const sep = p.includes("\\") && !p.includes("/") ? "\\" : "/";
  if ([...p].length <= 28) return p;
  const parts = p.split(sep);
  if (parts.length <= 2) {
    const chars = [...p];
    return chars.slice(0, 12).join("") + "..." + chars.slice(-12).join("");
  }
  const last = parts[parts.length - 1];
  if (parts[0] === "~") return ["~", "...", last].join(sep);
  return ["...", parts[parts.length - 2], last].join(sep);
}

function trimZeros(text: string): string {
  return text.includes(".") ? text.replace(/\.?0+$/, "") : text;
}

export function formatMB(mb: number | null | undefined, precise = false): string {
  if (mb === undefined || mb === null || Number.isNaN(mb) || mb === 0) return "0 MB";
  const sign = mb < 0 ? "-" : "";
  // Rounded to thousandths of a byte, so a figure that stands for a whole number of bytes is not
  // pushed below a unit threshold by the division by 2^20.
  const bytes = Math.round(Math.abs(mb) * MIB * 1000) / 1000;
  let text: string;
  if (precise) {
    if (bytes >= 999_995_000) text = (bytes / 1e9).toFixed(2) + " GB";
    else if (bytes >= 999_995) text = (bytes / 1e6).toFixed(2) + " MB";
    else if (bytes >= 999.995) text = (bytes / 1e3).toFixed(2) + " KB";
    else text = Math.round(bytes) + " B";
  } else if (bytes >= 1e9) text = trimZeros((bytes / 1e9).toFixed(2)) + " GB";
  else if (bytes >= 1e6) text = trimZeros((bytes / 1e6).toFixed(1)) + " MB";
  else if (bytes >= 1e3) text = Math.round(bytes / 1e3) + " KB";
  else text = Math.round(bytes) + " B";
  return sign + text;
}

export function formatBytes(bytes: number): string {
  return formatMB(bytes / MIB);
}

const compact = new Intl.NumberFormat("en-US", {
  notation: "compact",
  minimumFractionDigits: 0,
  maximumFractionDigits: 2,
});

export function formatCount(n: number | null | undefined): string {
  if (n === undefined || n === null) return "0";
  return compact.format(n);
}

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  if (seconds < 60) return "under a minute";
  const m = Math.floor(seconds / 60 + 0.5);
  if (m < 60) return `about ${m} min`;
  const h = Math.floor(m / 60);
  const r = Math.round((m % 60) / 5) * 5;
  if (r === 0) return `about ${h} h`;
  if (r === 60) return `about ${h + 1} h`;
  return `about ${h} h ${r} min`;
}

export function formatShortDuration(seconds: number): string {
  const text = formatDuration(seconds);
  if (text === "under a minute") return "<1 min";
  return text.replace(/^about /, "~");
}

const grouping = new Intl.NumberFormat("en-US");

export function countNoun(n: number, noun: string): string {
  return `${grouping.format(n)} ${noun}${n === 1 ? "" : "s"}`;
}
