// The page's one way to the backend: `window.electron`, built only on the object that the window
// injects (`window.__VORTLE_SHELL__`), so the same page runs in the window and under a fake shell.

export interface ShellChannel {
  onmessage: ((record: unknown) => void) | null;
  readonly id: number;
}

export interface VortleShell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new () => ShellChannel;
  listen(
    event: string,
    handler: (e: { event: string; payload: unknown }) => void,
  ): Promise<() => void>;
}

declare global {
  interface Window {
    __VORTLE_SHELL__?: VortleShell;
    electron?: Bridge;
  }
}

export type Platform = "darwin" | "win32" | "linux";

export function detectPlatform(userAgent: string | undefined): Platform {
  if (userAgent === undefined) return "linux";
  if (userAgent.includes("Mac")) return "darwin";
  if (userAgent.includes("Win")) return "win32";
  return "linux";
}

/** Subscriptions that can all be ended at once, even those whose answer is still on its way. */
export class ListenerGroup {
  gen = 0;
  unlistens: Array<() => void> = [];

  add(subscribe: () => Promise<() => void>): void {
    const gen = this.gen;
    subscribe().then(
      (unlisten) => {
        if (gen !== this.gen) unlisten();
        else this.unlistens.push(unlisten);
      },
      (err) => console.error("Subscription failed:", err),
    );
  }

  removeAll(): void {
    this.gen += 1;
    for (const unlisten of this.unlistens) unlisten();
    this.unlistens = [];
  }
}

export interface DroppedFile {
  name: string;
  path?: unknown;
}

export type Bridge = ReturnType<typeof createBridge>;

/** How long a shell drop waits for the page's own drop event before it counts as unclaimed. */
export const SHELL_DROP_CLAIM_MS = 1000;

function shellOf(): VortleShell {
  const shell = typeof window !== "undefined" ? window.__VORTLE_SHELL__ : undefined;
  if (!shell) throw "The window shell is not available.";
  return shell;
}

/** A path is only ever handed to the backend when it is absolute. */
export function isAbsolutePath(p: string): boolean {
  return p.startsWith("/") || /^[A-Za-z]:[\\/]/.test(p);
}

export function createBridge(getShell: () => VortleShell = shellOf, userAgent?: string) {
  const ua =
    userAgent ?? (typeof navigator !== "undefined" ? navigator.userAgent : undefined);
  const platform = detectPlatform(ua);
  const progressGroup = new ListenerGroup();
  let dropPaths: string[] = [];
  let dropCursor = 0;
  // When the last shell drop arrived (page clock), so that a page drop takes only its own paths.
  let dropAt = -Infinity;
  // Each page drop claims one shell drop: the last one, when it came within the claim time and is
  // unclaimed, else the next one to come within it.
  let dropClaimed = true;
  let pageDropWaiting = -Infinity;
  let onUnclaimed: ((paths: string[]) => void) | null = null;
  const clock = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

  // Some web views let a quick first drag reach the shell and never the page: a shell drop that
  // no page drop claimed in time is handed to whoever takes unclaimed drops.
  const handOverUnclaimed = (at: number) => {
    if (at !== dropAt || dropClaimed || !onUnclaimed) return;
    dropClaimed = true;
    if (dropCursor >= dropPaths.length) return;
    const rest = dropPaths.slice(dropCursor).filter(isAbsolutePath);
    dropCursor = dropPaths.length;
    if (rest.length) onUnclaimed(rest);
  };

  const invoke = (cmd: string, args?: Record<string, unknown>): Promise<any> => {
    try {
      const shell = getShell();
      return args === undefined ? shell.invoke(cmd) : shell.invoke(cmd, args);
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const channel = (handler: (record: any) => void): ShellChannel => {
    const ch = new (getShell().Channel)();
    ch.onmessage = handler;
    return ch;
  };

  try {
    getShell()
      .listen("drag-drop", (e) => {
        const payload = e.payload as { paths?: unknown } | null;
        const paths = Array.isArray(payload?.paths)
          ? payload!.paths.filter((p): p is string => typeof p === "string")
          : [];
        dropPaths = paths;
        dropCursor = 0;
        const at = clock();
        dropAt = at;
        dropClaimed = pageDropWaiting >= at - SHELL_DROP_CLAIM_MS;
        pageDropWaiting = -Infinity;
        if (typeof window !== "undefined") window.setTimeout(() => handOverUnclaimed(at), SHELL_DROP_CLAIM_MS);
      })
      .catch((err) => console.error("Drop subscription failed:", err));
  } catch (err) {
    console.error("Drop subscription failed:", err);
  }

  return {
    platform,
    openFiles: () => invoke("open_files") as Promise<string[] | null>,
    openDirectory: () => invoke("open_directory") as Promise<string[] | null>,
    processPaths: (paths: string[], mode: string, options: Record<string, unknown>) =>
      invoke("process_paths", { paths, mode, options }),
    getAppVersion: () => invoke("get_app_version") as Promise<string>,
    openUrl: (url: string) => invoke("open_url", { url }),
    isAdmin: () => invoke("is_admin") as Promise<boolean>,
    hasFullDiskAccess: () => invoke("has_full_disk_access") as Promise<boolean>,
    openFullDiskAccessSettings: () => invoke("open_full_disk_access_settings"),
    getGlobalSavingsMB: () =>
      invoke("get_savings_stats").then((r: { globalSavingsMB?: number } | null) => r?.globalSavingsMB),
    startScan: (
      scanId: string,
      paths: string[],
      levels: number[],
      recompress: boolean,
      onScan: (record: any) => void,
      onEstimate: (record: any) => void,
    ) =>
      invoke("start_scan", {
        scanId,
        paths,
        levels,
        recompress,
        onScan: channel(onScan),
        onEstimate: channel(onEstimate),
      }),
    cancelScan: (scanId: string) => invoke("cancel_scan", { scanId }),
    estimateScan: (
      scanId: string,
      levels: number[],
      recompress: boolean,
      onEstimate: (record: any) => void,
    ) => invoke("estimate_scan", { scanId, levels, recompress, onEstimate: channel(onEstimate) }),
    abortScan: () => invoke("abort_scan"),
    abortProcess: () => invoke("abort_process"),
    measurePaths: (measureId: string, paths: string[], onMeasured: (record: any) => void) =>
      invoke("measure_paths", { measureId, paths, onMeasured: channel(onMeasured) }),
    cancelMeasure: (measureId: string) => invoke("cancel_measure", { measureId }),
    estimateLevels: (
      paths: string[],
      levels: number[],
      recompress: boolean,
      onEvent: (record: any) => void,
    ) => invoke("estimate_levels", { paths, levels, recompress, onEvent: channel(onEvent) }),
    abortEstimate: () => invoke("abort_estimate"),
    onProgress: (handler: (payload: any) => void) => {
      progressGroup.add(() => getShell().listen("progress-update", (e) => handler(e.payload)));
    },
    removeProgressListeners: () => progressGroup.removeAll(),
    togglePause: (paused: boolean) => invoke("toggle_pause", { paused }),
    installHelper: () => invoke("install_helper") as Promise<string>,
    helperState: () => invoke("helper_state") as Promise<string>,
    /** The helper's state with its label, the program's full path and the commands for it. */
    helperSetup: () => invoke("helper_setup") as Promise<unknown>,
    openLoginItemsSettings: () => invoke("open_login_items_settings"),
    appManagementState: () => invoke("app_management_state") as Promise<string>,
    openAppManagementSettings: () => invoke("open_app_management_settings"),
    getHelperStatus: () => invoke("get_helper_status") as Promise<string>,
    transparentlyCompress: (src: string) => invoke("transparently_compress", { src }),
    undoTransparentCompression: (src: string) => invoke("undo_transparent_compression", { src }),
    isTransparentlyCompressed: (src: string) =>
      invoke("is_transparently_compressed", { src }) as Promise<boolean>,
    openLicenses: () => invoke("open_licenses"),
    relaunchAsAdmin: () => invoke("relaunch_as_admin"),
    queryCompactOS: () => invoke("query_compact_os"),
    toggleCompactOS: (enable: boolean) => invoke("toggle_compact_os", { enable }),
    compactOSProgress: () => invoke("compact_os_progress"),
    compactOSStats: () => invoke("compact_os_stats"),
    /** Moves the window with the mouse button that is held down on the page's drag strip. */
    startDragging: () => invoke("plugin:window|start_dragging"),
    /**
     * The absolute path of a file object of the page's own drop event, or null. A bare file name
     * is never answered: the backend would take it as relative to its own working folder.
     */
    getPathForFile: (file: DroppedFile): string | null => {
      if (typeof file.path === "string") return isAbsolutePath(file.path) ? file.path : null;
      if (dropCursor < dropPaths.length) {
        const p = dropPaths[dropCursor++];
        return isAbsolutePath(p) ? p : null;
      }
      return null;
    },
    /** The page saw a drop event of its own: the shell's drop near it is that drop's. */
    notePageDrop: () => {
      const now = clock();
      if (!dropClaimed && dropAt >= now - SHELL_DROP_CLAIM_MS) dropClaimed = true;
      else pageDropWaiting = now;
    },
    /**
     * Hands `handler` the paths of every shell drop that no page drop claimed within a second.
     * The last to ask is served; calling the answer ends that.
     */
    onUnclaimedDrop: (handler: (paths: string[]) => void): (() => void) => {
      onUnclaimed = handler;
      return () => {
        if (onUnclaimed === handler) onUnclaimed = null;
      };
    },
    /**
     * The absolute paths of the shell's last drop that no file object has taken yet, when that
     * drop arrived at `since` (page clock) or later; they count as taken. For a page drop event
     * that carries no file objects at all, as some web views send for items of other programs.
     */
    takeDropPaths: (since: number): string[] => {
      if (dropAt < since || dropCursor >= dropPaths.length) return [];
      const rest = dropPaths.slice(dropCursor);
      dropCursor = dropPaths.length;
      return rest.filter(isAbsolutePath);
    },
  };
}

let installed: Bridge | undefined;

/** Installs the bridge once per page and answers it. */
export function installBridge(): Bridge {
  if (!installed) {
    installed = createBridge();
    if (typeof window !== "undefined") window.electron = installed;
  }
  return installed;
}

export function bridge(): Bridge {
  return installed ?? installBridge();
}
