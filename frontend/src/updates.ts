// The update flow: ask the backend for an update, ask the user, install and restart. The flow's
// state is page-wide, so any screen can show an install under way and offer to cancel it.

import type { ShellChannel } from "./bridge";

function shell() {
  const s = window.__VORTLE_SHELL__;
  if (!s) throw "The window shell is not available.";
  return s;
}

function shellInvoke(cmd: string, args?: Record<string, unknown>): Promise<any> {
  try {
    return shell().invoke(cmd, args);
  } catch (err) {
    return Promise.reject(err);
  }
}

interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

/** One record of `install_update`'s progress channel. */
export interface InstallProgress {
  phase: "downloading" | "unpacking" | "installing";
  receivedBytes: number;
  totalBytes: number | null;
}

export type UpdateFlow =
  | { state: "idle" }
  | { state: "checking" }
  | { state: "asking" }
  | { state: "installing"; version: string; progress: InstallProgress; cancelling: boolean }
  | { state: "reporting" };

const IDLE: UpdateFlow = { state: "idle" };
let flow: UpdateFlow = IDLE;
const watchers = new Set<() => void>();

function setFlow(next: UpdateFlow) {
  flow = next;
  for (const w of watchers) w();
}

/** The flow's state now; the same object until it changes. */
export function updateFlow(): UpdateFlow {
  return flow;
}

/** Calls `watcher` after every change of the flow; answers the unsubscription. */
export function watchUpdateFlow(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** Asks the install under way to stop. Once the new program is moving into place it goes on. */
export async function cancelUpdate(): Promise<void> {
  if (flow.state !== "installing" || flow.cancelling || flow.progress.phase === "installing") return;
  setFlow({ ...flow, cancelling: true });
  try {
    await shellInvoke("cancel_update");
  } catch (err) {
    console.error("Cancelling the update failed:", err);
    if (flow.state === "installing") setFlow({ ...flow, cancelling: false });
  }
}

const INSTALL = "Install and Relaunch";
const CANCELLED = "The update was cancelled.";

export async function checkForUpdates(quiet: boolean): Promise<"none" | "installed" | "declined" | "error"> {
  if (flow.state === "installing") {
    // The user asked; the answer is the install already under way.
    if (!quiet) {
      try {
        await shellInvoke("plugin:dialog|message", {
          message: `Vortle ${flow.version} is being installed. Vortle relaunches when it is done.`,
          title: "Update in Progress",
        });
      } catch (err) {
        console.error("Update check failed:", err);
      }
    }
    return "none";
  }
  if (flow.state !== "idle") return "none";
  setFlow({ state: "checking" });
  let cancelled = false;
  try {
    const info = (await shellInvoke("check_for_update")) as UpdateInfo | null;
    if (!info) {
      if (!quiet)
        await shellInvoke("plugin:dialog|message", {
          message: "You're running the latest version of Vortle.",
          title: "No Updates Available",
        });
      return "none";
    }
    let message = `Vortle ${info.version} is available (you have ${info.currentVersion}).`;
    if (info.notes) message += `\n\n${info.notes}`;
    message += "\n\nInstall it and relaunch now?";
    setFlow({ state: "asking" });
    const answer = await shellInvoke("plugin:dialog|message", {
      message,
      title: "Update Available",
      buttons: { ok: INSTALL, cancel: "Later" },
    });
    // The pressed button's label; a shell that answers whether OK was pressed is understood too.
    if (answer !== INSTALL && answer !== true) return "declined";
    const channel: ShellChannel = new (shell().Channel)();
    setFlow({
      state: "installing",
      version: info.version,
      progress: { phase: "downloading", receivedBytes: 0, totalBytes: null },
      cancelling: false,
    });
    channel.onmessage = (record) => {
      const now = updateFlow();
      if (now.state === "installing") setFlow({ ...now, progress: record as InstallProgress });
    };
    try {
      await shellInvoke("install_update", { onProgress: channel });
    } catch (err) {
      const now = updateFlow();
      cancelled = now.state === "installing" && now.cancelling && err === CANCELLED;
      throw err;
    }
    await shellInvoke("plugin:process|restart");
    return "installed";
  } catch (err) {
    // A cancel the user asked for is their choice, not a failure to report.
    if (cancelled) return "declined";
    setFlow({ state: "reporting" });
    console.error("Update check failed:", err);
    if (!quiet) {
      try {
        await shellInvoke("plugin:dialog|message", {
          message: `Could not check for updates.\n\n${String(err)}`,
          title: "Update Check Failed",
          kind: "error",
        });
      } catch {
        // The failure is already on the console.
      }
    }
    return "error";
  } finally {
    setFlow(IDLE);
  }
}
