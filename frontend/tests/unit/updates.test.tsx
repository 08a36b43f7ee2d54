import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { About, installText } from "../../src/screens/About";
import { checkForUpdates, updateFlow } from "../../src/updates";

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

/** A window shell whose install_update waits until the test settles it. */
function installShell() {
  const calls: Array<{ cmd: string; args?: any }> = [];
  const channels: Array<{ onmessage: ((r: unknown) => void) | null }> = [];
  let install: Pending | null = null;
  let nextId = 1;
  window.__VORTLE_SHELL__ = {
    invoke: vi.fn((cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      if (cmd === "check_for_update") return Promise.resolve({ version: "1.0.4", currentVersion: "1.0.3", notes: null });
      if (cmd === "plugin:dialog|message")
        return Promise.resolve(args?.title === "Update Available" ? "Install and Relaunch" : "Ok");
      if (cmd === "install_update") return new Promise((resolve, reject) => (install = { resolve, reject }));
      if (cmd === "get_app_version") return Promise.resolve("1.0.3");
      return Promise.resolve(null);
    }),
    Channel: class {
      onmessage: ((r: unknown) => void) | null = null;
      readonly id = nextId++;
      constructor() {
        channels.push(this);
      }
    },
    listen: () => Promise.resolve(() => {}),
  };
  return {
    calls,
    push: (record: unknown) => channels[channels.length - 1].onmessage?.(record),
    settle: (ok: boolean, value: unknown) => (ok ? install!.resolve(value) : install!.reject(value)),
    installing: () => install !== null,
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(cond: () => boolean) {
  for (let i = 0; i < 100 && !cond(); i++) await tick();
  expect(cond()).toBe(true);
}

afterEach(() => {
  delete window.__VORTLE_SHELL__;
  document.body.innerHTML = "";
});

describe("update flow", () => {
  it("shows the install under way, says so when asked again, and takes a cancel as the user's choice", async () => {
    const shell = installShell();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const flow = checkForUpdates(true);
    await until(shell.installing);
    expect(shell.calls.find((c) => c.cmd === "install_update")?.args?.onProgress).toBeDefined();
    shell.push({ phase: "downloading", receivedBytes: 5_000_000, totalBytes: 20_000_000 });
    const now = updateFlow();
    expect(now.state === "installing" && now.progress.receivedBytes).toBe(5_000_000);

    // "Check for Updates" while it runs: a dialog says so, and nothing is checked again.
    expect(await checkForUpdates(false)).toBe("none");
    const said = shell.calls.filter((c) => c.cmd === "plugin:dialog|message").pop();
    expect(said?.args).toEqual({
      message: "Vortle 1.0.4 is being installed. Vortle relaunches when it is done.",
      title: "Update in Progress",
    });
    expect(shell.calls.filter((c) => c.cmd === "check_for_update")).toHaveLength(1);

    const { cancelUpdate } = await import("../../src/updates");
    await cancelUpdate();
    expect(shell.calls.some((c) => c.cmd === "cancel_update")).toBe(true);
    shell.settle(false, "The update was cancelled.");
    expect(await flow).toBe("declined");
    expect(updateFlow().state).toBe("idle");
    expect(shell.calls.some((c) => c.args?.title === "Update Check Failed")).toBe(false);
    expect(shell.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(false);
    errors.mockRestore();
  });

  it("reports an install that failed on its own", async () => {
    const shell = installShell();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const flow = checkForUpdates(false);
    await until(shell.installing);
    shell.settle(false, "The update was cancelled.");  // not asked for by this page
    expect(await flow).toBe("error");
    expect(shell.calls.some((c) => c.args?.title === "Update Check Failed")).toBe(true);
    errors.mockRestore();
  });
});

describe("About during an install", () => {
  it("shows the progress and a cancel that holds until the program moves into place", async () => {
    const shell = installShell();
    const flow = checkForUpdates(true);
    await until(shell.installing);
    const root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => createRoot(root).render(<About platform="linux" />));
    const text = () => root.querySelector("[data-testid=update-install-text]")?.textContent;
    const cancel = () => [...root.querySelectorAll("button")].find((b) => /Cancel/.test(b.textContent ?? ""))!;
    const check = () => [...root.querySelectorAll("button")].find((b) => /Check for Updates/.test(b.textContent ?? ""))!;
    expect(text()).toBe("Downloading Vortle 1.0.4...");
    await act(async () => shell.push({ phase: "downloading", receivedBytes: 1_500_000, totalBytes: 3_000_000 }));
    expect(text()).toBe(installText("1.0.4", { phase: "downloading", receivedBytes: 1_500_000, totalBytes: 3_000_000 }));
    expect(text()).toContain("50%");
    expect(check().disabled).toBe(false);
    await act(async () => shell.push({ phase: "installing", receivedBytes: 0, totalBytes: null }));
    expect(text()).toBe("Installing Vortle 1.0.4...");
    expect(cancel().disabled).toBe(true);
    await act(async () => shell.settle(true, null));
    await act(async () => {
      await flow;
    });
    expect(root.querySelector("[data-testid=update-install]")).toBeNull();
    expect(shell.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(true);
  });
});
