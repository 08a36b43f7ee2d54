import { motion } from "motion/react";
import {
  AppWindow,
  Check,
  Clock,
  HardDrive,
  Info,
  Loader2,
  Shield,
  ShieldCheck,
  Wrench,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { bridge } from "../bridge";
import { PRIVACY_URL, TERMS_URL } from "../config";
import { helperRunning, linuxHelperCondition, readHelperAnswer, readHelperSetup } from "../helperState";
import { ModalLayer } from "./Modal";
import { CommandLine } from "./CommandLine";

export interface PermissionState {
  fda: boolean | null;
  appManagement: string | null;
  helper: string | null;
  /** The program that sets the helper up, when the backend names it. */
  helperProgram?: string | null;
  /** Off macOS: the commands for the helper's state, and what was found. */
  helperSteps?: string[];
  helperDetail?: string | null;
  /** Root off macOS: it changes every file itself and needs nothing further. */
  root?: boolean;
}

/**
 * Full Disk Access and App Management are grants of macOS. Elsewhere there is nothing to ask for:
 * only the helper remains, and only for files the user's account cannot change.
 */
export const hasPrivacyGrants = (platform: string) => platform === "darwin";

async function readHelper(): Promise<{ helper: string | null; helperProgram: string | null }> {
  const a = readHelperAnswer(await bridge().helperState().catch(() => null));
  return { helper: a?.state ?? null, helperProgram: a?.program ?? null };
}

/** Off macOS the backend says what to do about its helper; one that cannot is asked its state. */
async function readHelperSetupOrState(): Promise<Pick<PermissionState, "helper" | "helperProgram" | "helperSteps" | "helperDetail">> {
  const setup = readHelperSetup(await bridge().helperSetup().catch(() => null));
  if (!setup) return readHelper();
  return { helper: setup.state, helperProgram: setup.program, helperSteps: setup.steps, helperDetail: setup.detail };
}

export async function probePermissions(): Promise<PermissionState> {
  const b = bridge();
  if (!hasPrivacyGrants(b.platform)) {
    // An answer that does not come counts as not root: the guidance shows rather than hides.
    const [helper, root] = await Promise.all([
      readHelperSetupOrState(),
      b.isAdmin().then((r) => r === true, () => false),
    ]);
    return { fda: null, appManagement: null, ...helper, root };
  }
  const [fda, appManagement, helper] = await Promise.all([
    b.hasFullDiskAccess().catch(() => null),
    b.appManagementState().catch(() => "unknown"),
    readHelper(),
  ]);
  return { fda, appManagement, ...helper };
}

/** Whether a permission that this platform has is still missing. */
export function permissionMissing(p: PermissionState, platform: string): boolean {
  if (!hasPrivacyGrants(platform) && p.root) return false;
  if (!helperRunning(p.helper)) return true;
  return hasPrivacyGrants(platform) && (p.fda === false || p.appManagement !== "on");
}

const cardIn = {
  initial: { scale: 0.95, opacity: 0 },
  animate: { scale: 1, opacity: 1 },
  transition: { delay: 0.1, duration: 0.2 },
};

export function EulaScreen({ onAgree }: { onAgree: () => void }) {
  const open = (url: string) => bridge().openUrl(url).catch(() => {});
  return (
    <ModalLayer>
      <motion.div className="card modal" role="dialog" aria-modal="true" aria-labelledby="eula-title" {...cardIn}>
        <div className="modal-body">
        <Info size={28} color="var(--accent-primary)" />
        <h2 id="eula-title">End User License Agreement</h2>
        <p>Welcome to Vortle! Our smart compression algorithms work to safely reclaim space on your drive.</p>
        <p>
          <strong>Backups are recommended.</strong> Vortle alters your files in-place to reclaim space. While the
          algorithms used are strictly lossless and highly tested, we always recommend maintaining regular system
          backups.
        </p>
        <p>
          By clicking "I Agree", you accept our standard{" "}
          <button className="btn link" onClick={() => open(TERMS_URL)}>
            Terms of Service
          </button>{" "}
          and{" "}
          <button className="btn link" onClick={() => open(PRIVACY_URL)}>
            Privacy Policy
          </button>
          .
        </p>
        </div>
        <div className="actions">
          <button className="btn" onClick={() => window.close()}>
            Quit Application
          </button>
          <button className="btn primary" onClick={onAgree}>
            <Check size={16} /> I Agree to the Terms
          </button>
        </div>
      </motion.div>
    </ModalLayer>
  );
}

export function ConfirmSwitch({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onCancel]);
  return (
    <ModalLayer testId="confirm-backdrop" onBackdrop={onCancel} initialFocus={keep}>
      <div className="card modal" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title">
        <div className="modal-body">
          <h2 id="confirm-title">Stop what's running?</h2>
          <p className="secondary">
            Vortle is still working. If you switch now, it will stop. Anything already finished stays that way.
          </p>
        </div>
        <div className="actions">
          <button className="btn" ref={keep} onClick={onCancel}>
            Keep going
          </button>
          <button className="btn danger" onClick={onConfirm}>
            Stop and switch
          </button>
        </div>
      </div>
    </ModalLayer>
  );
}

export function FolderBanner({ count, onGrant }: { count: number; onGrant: () => void }) {
  if (!count) return null;
  const lead = count === 1 ? "1 folder was" : `${count.toLocaleString()} folders were`;
  const them = count === 1 ? "it" : "them";
  // Without Full Disk Access a refusal is the system's own, and no setting of Vortle lifts it.
  if (!hasPrivacyGrants(bridge().platform))
    return (
      <div className="banner warn" role="status">
        <Shield size={18} color="var(--warning)" />
        <div className="text">
          {lead} skipped because the system did not let Vortle open {them}.
        </div>
      </div>
    );
  return (
    <div className="banner warn" role="status">
      <Shield size={18} color="var(--warning)" />
      <div className="text">
        {lead} skipped because Vortle needs <strong>Full Disk Access</strong> to open {them}.
      </div>
      <button className="btn" onClick={onGrant}>
        Grant Access
      </button>
    </div>
  );
}

function Spinner() {
  return <Loader2 size={16} className="spin" aria-label="Checking" />;
}

function On() {
  return (
    <span className="status-on">
      <Check size={16} /> On
    </span>
  );
}

export function PermissionsModal({ onClose }: { onClose: () => void }) {
  const [state, setState] = useState<PermissionState>({ fda: null, appManagement: null, helper: null });
  const [amError, setAmError] = useState<string | null>(null);
  const [helperError, setHelperError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);

  const probe = useCallback(() => {
    probePermissions().then(setState);
  }, []);
  useEffect(() => {
    probe();
    const timer = window.setInterval(probe, 1500);
    window.addEventListener("focus", probe);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", probe);
    };
  }, [probe]);

  const b = bridge();
  const mac = hasPrivacyGrants(b.platform);
  const allGranted = !permissionMissing(state, b.platform);

  const allow = () => {
    setInstalling(true);
    setHelperError(null);
    b.installHelper()
      .then((s) => setState((p) => ({ ...p, helper: s })))
      .catch((e) => setHelperError(String(e)))
      .finally(() => setInstalling(false));
  };

  return (
    <ModalLayer onEscape={onClose}>
      <motion.div className="card modal" role="dialog" aria-modal="true" aria-labelledby="perm-title" {...cardIn}>
        <div className="modal-body">
          <ShieldCheck size={28} color="var(--accent-primary)" />
          <h2 id="perm-title">Let Vortle reach more files</h2>
          {mac ? (
            <p className="secondary">
              macOS restricts access to apps and some folders by default. These permissions make more files reachable.
            </p>
          ) : (
            <p className="secondary">
              Vortle shrinks the files your account can change. For the others, such as installed programs and system
              folders, it needs its helper, which runs as root.
            </p>
          )}
          {mac && (
            <div className="perm-row">
              <HardDrive size={20} />
              <div className="body">
                <div className="title">
                  Full Disk Access <span className="badge">Most important</span>
                </div>
                <div className="secondary">Enables compressing protected folders like Documents, Desktop and Downloads</div>
              </div>
              {state.fda === null ? (
                <Spinner />
              ) : state.fda ? (
                <On />
              ) : (
                <button className="btn" onClick={() => b.openFullDiskAccessSettings().catch(() => {})}>
                  Open settings
                </button>
              )}
            </div>
          )}
          {mac && (
            <div className="perm-row">
              <AppWindow size={20} />
              <div className="body">
                <div className="title">App Management</div>
                <div className="secondary">Open setup, then drag Vortle into the App Management list and turn it on.</div>
                {state.appManagement === "unknown" && (
                  <div className="muted">Couldn't check automatically. Confirm in System Settings.</div>
                )}
                {amError && <div className="error-line">{amError}</div>}
              </div>
              {state.appManagement === null ? (
                <Spinner />
              ) : state.appManagement === "on" ? (
                <On />
              ) : (
                <button
                  className="btn"
                  onClick={() => {
                    setAmError(null);
                    b.openAppManagementSettings().catch((e) => setAmError(String(e)));
                  }}
                >
                  Open setup
                </button>
              )}
            </div>
          )}
          {mac ? (
            <div className="perm-row">
              <Wrench size={20} />
              <div className="body">
                <div className="title">Vortle helper</div>
                <div className="secondary">
                  The helper is required to compress apps from the App Store and .pkg installers
                </div>
                {state.helper === "requiresApproval" && (
                  <div className="muted row">
                    <Clock size={14} /> Waiting for you to turn it on in Login Items
                  </div>
                )}
                {helperError && <div className="error-line">{helperError}</div>}
              </div>
              {state.helper === null ? (
                <Spinner />
              ) : helperRunning(state.helper) ? (
                <On />
              ) : state.helper === "requiresApproval" ? (
                <button className="btn" onClick={() => b.openLoginItemsSettings().catch(() => {})}>
                  Open settings
                </button>
              ) : (
                <button className="btn" disabled={installing} onClick={allow}>
                  {installing && <Spinner />} Allow
                </button>
              )}
            </div>
          ) : (
            <LinuxHelperRow state={state} />
          )}
          <p className="muted row">
            <Info size={14} /> Shrinking is safe without {mac ? "these" : "it"}. You'll just save less space.
          </p>
        </div>
        <div className="actions">
          {!allGranted && (
            <button className="btn" onClick={onClose}>
              Continue without
            </button>
          )}
          <button className="btn primary" onClick={onClose}>
            Done
          </button>
        </div>
      </motion.div>
    </ModalLayer>
  );
}

/**
 * The helper off macOS: it is set up by an administrator at a terminal, so the row says what the
 * helper's state is and the command for it, one line that can be selected and copied, instead of
 * offering a button that could not do it from here. The modal's polling picks up the change.
 */
function LinuxHelperRow({ state }: { state: PermissionState }) {
  const helper = state.helper;
  const condition = helper === null ? null : linuxHelperCondition(helper);
  // Without the backend's commands, the one that sets the helper up, by the program's name as a
  // shell finds it unless its full path is known.
  const steps = state.helperSteps?.length
    ? state.helperSteps
    : [`${state.root ? "" : "sudo "}${state.helperProgram ?? "vortle"} --helper register`];
  const these = steps.length === 1 ? "this" : "these";
  const lead =
    condition === "notSetUp"
      ? `Not set up. To set it up, run ${these} in a terminal:`
      : `Installed but not answering. Run ${these} in a terminal:`;
  return (
    <div className="perm-row">
      <Wrench size={20} />
      <div className="body">
        <div className="title">Vortle helper</div>
        <div className="secondary">
          Needed only for files your account cannot change: it changes other accounts' files for administrators only.
        </div>
        {(condition === "notSetUp" || condition === "notAnswering") && (
          <div className="muted helper-steps" data-testid="helper-setup">
            <div>{lead}</div>
            {steps.map((step) => (
              <CommandLine key={step} text={step} />
            ))}
            {state.helperDetail && (
              <div className="detail">
                {state.helperDetail.charAt(0).toUpperCase() + state.helperDetail.slice(1).replace(/\.?$/, ".")}
              </div>
            )}
          </div>
        )}
      </div>
      {helper === null ? (
        <Spinner />
      ) : condition === "running" ? (
        <span className="status-on" data-testid="helper-running">
          <Check size={16} /> Running
        </span>
      ) : null}
    </div>
  );
}
