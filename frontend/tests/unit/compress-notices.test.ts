import { describe, expect, it } from "vitest";
import { linuxHelperCondition, readHelperAnswer, readHelperSetup } from "../../src/helperState";
import type { QueueItem } from "../../src/queue";
import { runSkippedCount, skippedText } from "../../src/screens/compress/figures";

const item = (run: number | undefined, status: QueueItem["status"], skippedCount: unknown): QueueItem => ({
  id: `${run}${status}${String(skippedCount)}`,
  path: "/p",
  mode: "compress",
  status,
  run,
  progressData: { skippedCount } as QueueItem["progressData"],
});

describe("files a run left as they were", () => {
  it("counts the finished items of that run only, and no count that is not a number", () => {
    const q = [item(2, "done", 15), item(2, "failed", 2), item(1, "done", 40), item(2, "processing", 9), item(2, "done", null), item(2, "stopped", "3")];
    expect(runSkippedCount(q, 2)).toBe(17);
    expect(runSkippedCount(q, 3)).toBe(0);
  });

  it.each([
    [15, false, "15 files were left as they are: your account cannot change them, or another program was using them."],
    [1, false, "1 file was left as it is: your account cannot change it, or another program was using it."],
    [1204, true, "1,204 files were left as they are: Vortle leaves a file alone when another program is using it or it changes while Vortle works on it."],
  ])("%i files, root %s: %s", (n, root, text) => expect(skippedText(n, root)).toBe(text));
});

describe("helper state", () => {
  it.each([
    ["enabled", { state: "enabled", program: null }, "running"],
    ["notInstalled", { state: "notInstalled", program: null }, "notSetUp"],
    ["notAnswering", { state: "notAnswering", program: null }, "notAnswering"],
    [{ state: "requiresApproval", program: "/opt/vortle/bin/vortle" }, { state: "requiresApproval", program: "/opt/vortle/bin/vortle" }, "notAnswering"],
    // A program that is not a full path is not shown as one.
    [{ state: "notInstalled", program: "vortle" }, { state: "notInstalled", program: null }, "notSetUp"],
  ])("%j", (answer, read, condition) => {
    expect(readHelperAnswer(answer)).toEqual(read);
    expect(linuxHelperCondition(read.state)).toBe(condition);
  });

  it("reads helper_setup's record: its commands, each one line of text, and what was found", () => {
    expect(
      readHelperSetup({ state: "notInstalled", label: "not set up", program: "/usr/bin/vortle", steps: ["sudo /usr/bin/vortle --helper register", "", 4], detail: "" }),
    ).toEqual({ state: "notInstalled", program: "/usr/bin/vortle", steps: ["sudo /usr/bin/vortle --helper register"], detail: null });
    expect(readHelperSetup("enabled")).toBeNull();
  });

  it.each([null, 3, {}, { state: 1 }])("an answer without a state text, %j, is none", (a) => expect(readHelperAnswer(a)).toBeNull());
});
