import { AnimatePresence, motion } from "motion/react";
import { Archive, Info, Scan, Settings as SettingsIcon, Undo2, Zap } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "./bridge";
import { ConfirmSwitch, EulaScreen, PermissionsModal } from "./components/ShellParts";
import { formatMB } from "./format";
import { DOCK_SLOT_ID } from "./page";
import { About } from "./screens/About";
import { CompressScreen } from "./screens/Compress";
import { Scanner } from "./screens/Scanner";
import { Settings } from "./screens/Settings";
import { acceptEula, eulaAccepted, readStartSettings, writeChoices } from "./storage";
import type { Theme } from "./theme";

export type Tab = "scanner" | "compress" | "decompress" | "settings" | "about";

const TABS: Array<{ id: Tab; label: string; icon: typeof Scan }> = [
  { id: "scanner", label: "Scanner", icon: Scan },
  { id: "compress", label: "Compress", icon: Archive },
  { id: "decompress", label: "Decompress", icon: Undo2 },
  { id: "settings", label: "Settings", icon: SettingsIcon },
  { id: "about", label: "About", icon: Info },
];

const query = new URLSearchParams(typeof location !== "undefined" ? location.search : "");

function startTab(): Tab {
  const t = query.get("tab");
  if (t === null) return "scanner";
  return (["scanner", "compress", "decompress", "settings", "about"] as string[]).includes(t) ? (t as Tab) : "about";
}

function startTheme(): Theme {
  const t = query.get("theme");
  return t === "system" || t === "light" || t === "dark" ? t : "dark";
}

export const SAMPLE_PATHS = ["/Applications/Xcode.app", "~/Downloads", "~/Pictures"];

export function App() {
  const start = useRef(readStartSettings()).current;
  const [activeTab, setActiveTab] = useState<Tab>(startTab);
  const [pendingTab, setPendingTab] = useState<Tab | null>(null);
  const [isGlobalProcessing, setGlobalProcessing] = useState(false);
  const [globalSavingsMB, setGlobalSavingsMB] = useState(0);
  const [platform, setPlatform] = useState("unknown");
  const [theme, setTheme] = useState<Theme>(startTheme);
  const [fileCompressionEnabled, setFileCompressionEnabled] = useState(start.fileCompressionEnabled);
  const [imageCompressionEnabled, setImageCompressionEnabled] = useState(start.imageCompressionEnabled);
  const [outputFormat, setOutputFormat] = useState(start.outputFormat);
  const jxlEffort = 7;
  const [showEula, setShowEula] = useState(false);
  const [permissionsOpen, setPermissionsOpen] = useState(false);
  const onPermissionsClosed = useRef<(() => void) | null>(null);
  const [pendingScannerPaths, setPendingScannerPaths] = useState<string[]>(() =>
    query.get("sample") === "1" ? SAMPLE_PATHS : [],
  );

  const readSavings = useCallback(() => {
    bridge()
      .getGlobalSavingsMB()
      .then((mb) => {
        if (typeof mb === "number") setGlobalSavingsMB(mb);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    const b = bridge();
    const eula = query.get("eula") === "1";
    if (eula) acceptEula();
    else if (!eulaAccepted()) setShowEula(true);
    if (b.platform === "darwin" && !eula) {
      b.hasFullDiskAccess()
        .then((ok) => {
          if (ok === false) setPermissionsOpen(true);
        })
        .catch(() => {});
    }
    setPlatform(b.platform);
    readSavings();
  }, [readSavings]);

  useEffect(() => {
    const dark = theme === "system" ? window.matchMedia?.("(prefers-color-scheme: dark)").matches : theme === "dark";
    if (dark) document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", "light");
  }, [theme]);

  useEffect(() => {
    if (activeTab === "compress") writeChoices(fileCompressionEnabled, imageCompressionEnabled, outputFormat);
  }, [activeTab, fileCompressionEnabled, imageCompressionEnabled, outputFormat]);

  const clickTab = (tab: Tab) => {
    if (tab === activeTab) return;
    if (isGlobalProcessing) setPendingTab(tab);
    else setActiveTab(tab);
  };

  const confirmSwitch = () => {
    const b = bridge();
    b.abortScan().catch(() => {});
    b.abortProcess().catch(() => {});
    setGlobalProcessing(false);
    if (pendingTab) setActiveTab(pendingTab);
    setPendingTab(null);
  };
  const cancelSwitch = useCallback(() => setPendingTab(null), []);

  const requestPermissions = useCallback((cb?: () => void) => {
    onPermissionsClosed.current = cb ?? null;
    setPermissionsOpen(true);
  }, []);
  const closePermissions = () => {
    setPermissionsOpen(false);
    const cb = onPermissionsClosed.current;
    onPermissionsClosed.current = null;
    cb?.();
  };

  const onSavings = useCallback(
    (mb: number) => {
      setGlobalSavingsMB(mb);
      readSavings();
    },
    [readSavings],
  );
  const handOver = useCallback((paths: string[]) => {
    setPendingScannerPaths(paths);
    setActiveTab("compress");
  }, []);

  const screenProps = {
    platform,
    outputFormat,
    setOutputFormat,
    fileCompressionEnabled,
    setFileCompressionEnabled,
    imageCompressionEnabled,
    setImageCompressionEnabled,
    jxlEffort,
    pendingScannerPaths,
    setPendingScannerPaths,
    onBusy: setGlobalProcessing,
    onSavings,
    requestPermissions,
    nosticky: query.get("nosticky") === "1",
  };

  let screen: React.ReactNode;
  switch (activeTab) {
    case "scanner":
      screen = (
        <Scanner
          outputFormat={outputFormat}
          setFileCompressionEnabled={setFileCompressionEnabled}
          setImageCompressionEnabled={setImageCompressionEnabled}
          onHandOver={handOver}
          onBusy={setGlobalProcessing}
          requestPermissions={requestPermissions}
          autoscan={query.get("autoscan") === "1"}
        />
      );
      break;
    case "compress":
      screen = <CompressScreen key="compress" activeTab="compress" {...screenProps} />;
      break;
    case "decompress":
      screen = <CompressScreen key="decompress" activeTab="decompress" {...screenProps} />;
      break;
    case "settings":
      screen = <Settings theme={theme} setTheme={setTheme} platform={platform} requestPermissions={requestPermissions} />;
      break;
    default:
      screen = <About platform={platform} />;
  }

  return (
    <div className="app">
      <div
        className="drag-strip"
        data-window-drag-region=""
        onMouseDown={(e) => {
          // A quick click may be over before the window sees the call: nothing to move then.
          if (e.button === 0) bridge().startDragging().catch(() => {});
        }}
      />
      <nav className="sidebar drag" aria-label="Sections">
        <div className="brand">
          <Zap size={22} /> Vortle
        </div>
        {TABS.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            className={`tab no-drag${id === activeTab ? " active" : ""}${isGlobalProcessing && id !== activeTab ? " blocked" : ""}`}
            aria-current={id === activeTab ? "page" : undefined}
            onClick={() => clickTab(id)}
          >
            <Icon size={18} /> {label}
          </button>
        ))}
        <div className="savings-box no-drag" data-testid="space-saved">
          <div className="label">Space saved</div>
          {/* Restores can take the total below zero: that is space used, never a success; nothing
              saved yet is none either. */}
          <div className={`value${globalSavingsMB < 0 ? " negative" : globalSavingsMB === 0 ? " none" : ""}`}>
            {formatMB(globalSavingsMB)}
          </div>
        </div>
      </nav>
      <main className="main">
        <div className="top-strip drag" />
        <AnimatePresence mode="wait">
          <motion.div
            key={activeTab}
            className="screen"
            initial={{ opacity: 0, y: 8 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0 }}
            transition={{ duration: 0.2 }}
          >
            {screen}
          </motion.div>
        </AnimatePresence>
        {/* Below the scrolling screen, so that a bar docked here never covers what it scrolls. */}
        <div id={DOCK_SLOT_ID} className="dock-slot" />
      </main>
      {pendingTab && <ConfirmSwitch onConfirm={confirmSwitch} onCancel={cancelSwitch} />}
      {showEula && (
        <EulaScreen
          onAgree={() => {
            acceptEula();
            setShowEula(false);
          }}
        />
      )}
      {permissionsOpen && !showEula && <PermissionsModal onClose={closePermissions} />}
    </div>
  );
}
