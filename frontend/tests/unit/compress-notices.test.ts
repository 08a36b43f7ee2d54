import { describe, expect, it } from "vitest";
import { linuxHelperCondition, readHelperAnswer, readHelperSetup } from "../../src/helperState";
import type { QueueItem } from "../../src/queue";
import { helperCouldHelp, runSkippedCount, runSkippedReasons, skippedText } from "../../src/screens/compress/figures";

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

  it("adds up the reasons of that run's finished items, and none when no item told them", () => {
    const told = (run: number, status: QueueItem["status"], skippedReasons: unknown): QueueItem => ({
      ...item(run, status, 0),
      progressData: { skippedCount: 0, skippedReasons } as QueueItem["progressData"],
    });
    const q = [
      told(2, "done", { notPermitted: 10, inUse: 1 }),
      told(2, "stopped", { notPermitted: 5, odd: "x", neg: -2 }),
      told(2, "processing", { inUse: 9 }),
      told(1, "done", { inUse: 4 }),
      told(2, "done", [3]),
      item(2, "done", 3),
    ];
    expect(runSkippedReasons(q, 2)).toEqual({ notPermitted: 15, inUse: 1 });
    expect(runSkippedReasons([item(2, "done", 3)], 2)).toBeNull();
  });

  it.each([
    // One reason for all of them: said as the example says it.
    [15, false, { notPermitted: 15 }, "15 files were left as they are: your account cannot change them."],
    [1, false, { inUse: 1 }, "1 file was left as it is: another program was using it."],
    // Several, the largest first; photo faults are one reason; what is not told is "other".
    [
      1204,
      false,
      { cantPreserveOwner: 1200, inUse: 1, notTranscodable: 1, pngSource: 1, other: 1 },
      "1,204 files were left as they are: 1,200 because they belong to other accounts; 2 because the photos cannot be converted without loss; 1 because another program was using it; 1 for another reason.",
    ],
    [3, true, { inUse: 2, tooRecent: 1 }, "3 files were left as they are: 2 because another program was using them; 1 because it was changed too recently."],
    // Counts that say nothing, or more than were skipped: the general text.
    [2, false, { other: 2 }, "2 files were left as they are: your account cannot change them, or another program was using them."],
    [2, false, { inUse: 5 }, "2 files were left as they are: your account cannot change them, or another program was using them."],
    [2, true, {}, "2 files were left as they are: Vortle leaves a file alone when another program is using it or it changes while Vortle works on it."],
  ])("%i files, root %s, %j", (n, root, reasons, text) => expect(skippedText(n, root, reasons)).toBe(text));

  it.each([
    [null, true],
    [{ notPermitted: 1, inUse: 3 }, true],
    [{ cantPreserveGroup: 1 }, true],
    [{ inUse: 3, hardLinked: 1, notTranscodable: 2 }, false],
    [{ somethingNew: 1 }, true],
  ])("the helper could help with %j: %s", (reasons, could) => expect(helperCouldHelp(reasons)).toBe(could));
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
