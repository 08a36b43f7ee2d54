// The update flow: ask the backend for an update, ask the user, install and restart.

function shellInvoke(cmd: string, args?: Record<string, unknown>): Promise<any> {
  const shell = window.__VORTLE_SHELL__;
  if (!shell) return Promise.reject("The window shell is not available.");
  return shell.invoke(cmd, args);
}

interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

let inProgress = false;

const INSTALL = "Install and Relaunch";

export async function checkForUpdates(quiet: boolean): Promise<"none" | "installed" | "declined" | "error"> {
  if (inProgress) return "none";
  inProgress = true;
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
    const answer = await shellInvoke("plugin:dialog|message", {
      message,
      title: "Update Available",
      buttons: { ok: INSTALL, cancel: "Later" },
    });
    // The pressed button's label; a shell that answers whether OK was pressed is understood too.
    if (answer !== INSTALL && answer !== true) return "declined";
    await shellInvoke("install_update");
    await shellInvoke("plugin:process|restart");
    return "installed";
  } catch (err) {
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
    inProgress = false;
  }
}
