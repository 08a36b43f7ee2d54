// The helper's state as `helper_state` answers it: a state text, or a record with the state and
// the full path of the program that sets the helper up. "enabled" means a helper answered.

export interface HelperAnswer {
  state: string;
  /** The program's full path, when the backend tells it. */
  program: string | null;
}

export function readHelperAnswer(answer: unknown): HelperAnswer | null {
  if (typeof answer === "string") return { state: answer, program: null };
  if (answer && typeof answer === "object") {
    const a = answer as { state?: unknown; program?: unknown };
    if (typeof a.state === "string")
      return { state: a.state, program: typeof a.program === "string" && a.program.startsWith("/") ? a.program : null };
  }
  return null;
}

/** What `helper_setup` answers: the state and, for a helper that is not running, what to do. */
export interface HelperSetup extends HelperAnswer {
  /** The commands to run, each one line. */
  steps: string[];
  /** One sentence on what was found. */
  detail: string | null;
}

export function readHelperSetup(answer: unknown): HelperSetup | null {
  const base = readHelperAnswer(answer);
  if (!base || typeof answer !== "object") return null;
  const a = answer as { steps?: unknown; detail?: unknown };
  const steps = Array.isArray(a.steps) ? a.steps.filter((x): x is string => typeof x === "string" && x.trim() !== "") : [];
  return { ...base, steps, detail: typeof a.detail === "string" && a.detail ? a.detail : null };
}

export const helperRunning = (state: string | null | undefined) => state === "enabled";

/** The three conditions the Linux row tells apart. */
export type LinuxHelperCondition = "running" | "notAnswering" | "notSetUp";

export function linuxHelperCondition(state: string): LinuxHelperCondition {
  if (helperRunning(state)) return "running";
  // Anything but "never set up" means a helper is installed that did not answer.
  return state === "notInstalled" || state === "notSetUp" || state === "notRegistered" ? "notSetUp" : "notAnswering";
}
