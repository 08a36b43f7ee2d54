import { describe, expect, it } from "vitest";
import {
  countNoun,
  formatBytes,
  formatCount,
  formatDuration,
  formatMB,
  formatShortDuration,
  shortenPath,
} from "../../src/format";

const MIB = 1048576;

describe("formatMB", () => {
  it.each([
    [0, false, "0 MB"],
    [Number.NaN, false, "0 MB"],
    [undefined, false, "0 MB"],
    [0.5, false, "524 KB"],
    [1000, false, "1.05 GB"],
    [-2, false, "-2.1 MB"],
    [2.5e9 / MIB, false, "2.5 GB"],
    [3e6 / MIB, false, "3 MB"],
    [500 / MIB, false, "500 B"],
    [999_994_000 / MIB, true, "999.99 MB"],
    [999_995_000 / MIB, true, "1.00 GB"],
    [999_995 / MIB, true, "1.00 MB"],
    [999 / MIB, true, "999 B"],
    [-1500 / MIB, true, "-1.50 KB"],
  ])("formatMB(%s, precise %s) is %s", (mb, precise, text) => {
    expect(formatMB(mb as number, precise)).toBe(text);
  });

  it("formatBytes is the plain form of bytes", () => {
    expect(formatBytes(5.2e9)).toBe("5.2 GB");
    expect(formatBytes(3e9)).toBe("3 GB");
    expect(formatBytes(0)).toBe("0 MB");
  });
});

describe("shortenPath", () => {
  it.each([
    ["", ""],
    ["/Users/ann/Documents", "~/Documents"],
    ["/Users/ann", "~"],
    ["/Usersx/ann/a", "/Usersx/ann/a"],
    ["C:\\Users\\ann\\Documents", "~\\Documents"],
    [
      "/Applications/Some Long Application Name.app/Contents",
      ".../Some Long Application Name.app/Contents",
    ],
    ["/abcdefghijklmnopqrstuvwxyz0123456789", "/abcdefghijk...yz0123456789"],
    ["/Users/ann/Library/Containers/com.example/Data", "~/.../Data"],
  ])("shortenPath(%j) is %j", (path, short) => {
    expect(shortenPath(path)).toBe(short);
  });
});

describe("counts and durations", () => {
  it.each([
    [undefined, "0"],
    [950, "950"],
    [1234, "1.23K"],
    [45_600_000, "45.6M"],
  ])("formatCount(%s) is %s", (n, text) => expect(formatCount(n as number)).toBe(text));

  it.each([
    [-1, "", ""],
    [Infinity, "", ""],
    [59, "under a minute", "<1 min"],
    [89, "about 1 min", "~1 min"],
    [90, "about 2 min", "~2 min"],
    [45 * 60, "about 45 min", "~45 min"],
    [2 * 3600, "about 2 h", "~2 h"],
    [75 * 60, "about 1 h 15 min", "~1 h 15 min"],
    [119 * 60, "about 2 h", "~2 h"],
    [20 * 60, "about 20 min", "~20 min"],
  ])("formatDuration(%s)", (s, long, short) => {
    expect(formatDuration(s)).toBe(long);
    expect(formatShortDuration(s)).toBe(short);
  });

  it("countNoun groups digits and adds the plural", () => {
    expect(countNoun(1204, "file")).toBe("1,204 files");
    expect(countNoun(1, "item")).toBe("1 item");
    expect(countNoun(0, "item")).toBe("0 items");
  });
});
