import { ArrowLeft, ExternalLink } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { bridge } from "../bridge";
import { LICENSES_URL, PRIVACY_URL, SOURCE_CONTACT, TERMS_URL } from "../config";
import { formatBytes } from "../format";
import { shippedComponents, type DebianComponent } from "../shipped";
import { cancelUpdate, checkForUpdates, updateFlow, watchUpdateFlow, type InstallProgress } from "../updates";

export function osName(platform: string): string {
  if (platform === "darwin") return "macOS";
  if (platform === "win32") return "Windows";
  return platform.charAt(0).toUpperCase() + platform.slice(1);
}

const open = (url: string) => bridge().openUrl(url).catch(() => {});

function Link({ href, children }: { href: string; children: React.ReactNode }) {
  return (
    <a
      href={href}
      onClick={(e) => {
        e.preventDefault();
        if (href.startsWith("#")) document.getElementById(href.slice(1))?.scrollIntoView({ behavior: "smooth" });
        else open(href);
      }}
    >
      {children}
    </a>
  );
}

const anchor = (name: string) => "lic-" + name.replace(/[^A-Za-z0-9]+/g, "-");

function Row(props: { name: string; href: string; use: string; notice?: string; license: string; licenseHref: string }) {
  return (
    <tr>
      <td>
        {props.href ? <Link href={props.href}>{props.name}</Link> : props.name}
      </td>
      <td className="selectable">
        {props.use}
        {props.notice && <div className="muted">{props.notice}</div>}
      </td>
      <td>{props.licenseHref ? <Link href={props.licenseHref}>{props.license}</Link> : props.license}</td>
    </tr>
  );
}

function debianRow(c: DebianComponent) {
  return (
    <Row
      key={c.name}
      name={`${c.name} ${c.version}`}
      href={c.homepage}
      use={c.use}
      notice={`Copyright notice: ${c.copyrightFile}`}
      license={c.licenses.join(", ") || "see copyright notice"}
      licenseHref=""
    />
  );
}

const STANDARD_TEXTS: Array<[string, string]> = [
  ["MPL-2.0", "https://www.mozilla.org/MPL/2.0/"],
  ["Apache-2.0", "https://www.apache.org/licenses/LICENSE-2.0"],
  ["MIT", "https://opensource.org/license/mit"],
  ["BSD-3-Clause", "https://opensource.org/license/bsd-3-clause"],
  ["BSD-2-Clause", "https://opensource.org/license/bsd-2-clause"],
  ["ISC", "https://opensource.org/license/isc-license-txt"],
  ["zlib", "https://opensource.org/license/zlib"],
  ["OFL-1.1", "https://openfontlicense.org/"],
];

export function Licenses({ onBack }: { onBack: () => void }) {
  const shipped = shippedComponents();
  const debian = shipped?.debian ?? [];
  const engineLibs = debian.filter((c) => /lz4|deflate/.test(c.name));
  const imageTools = debian.filter((c) => c.use.startsWith("Image tool"));
  const appLibs = debian.filter((c) => !engineLibs.includes(c) && !imageTools.includes(c));
  const npm = shipped?.npm ?? [];
  return (
    <div className="licenses">
      <div className="row header drag">
        <button className="btn no-drag" aria-label="Back to About" onClick={onBack}>
          <ArrowLeft size={16} />
        </button>
        <h1 style={{ flex: 1, margin: 0 }}>Open source licenses</h1>
        <button className="btn no-drag" onClick={() => open(LICENSES_URL)}>
          <ExternalLink size={14} /> View on website
        </button>
      </div>
      <p className="selectable">
        Vortle is built on open source software. These are the components included in the app and the terms they are
        distributed under. Your rights under these licenses are not limited by the Vortle terms.
      </p>
      {!shipped && <p className="muted">The component list is written by the release build.</p>}
      <h3>Compression engine</h3>
      <table>
        <tbody>
          <Row name="Vortle compression engine" href="" use="Transparent file compression, verification and restore" license="MPL-2.0" licenseHref="#lic-MPL-2-0" />
          <Row name="Vortle encoders" href="" use="The in-house LZFSE, LZVN, LZBITMAP and LZ4 framing encoders" license="MPL-2.0" licenseHref="#lic-MPL-2-0" />
          {engineLibs.map(debianRow)}
        </tbody>
      </table>
      <p className="selectable">
        The two MPL-2.0 components are covered by the <Link href="https://www.mozilla.org/MPL/2.0/">Mozilla Public License 2.0</Link>.
        Their source is available on request: write to {SOURCE_CONTACT}.
      </p>
      <h3>Image tools</h3>
      <p className="selectable">
        The app uses command-line builds of jpegtran (libjpeg-turbo) and cjxl/djxl (libjxl), together with the libraries they use.
      </p>
      <table>
        <tbody>{imageTools.map(debianRow)}</tbody>
      </table>
      <h3>Application</h3>
      <table>
        <tbody>
          {npm.map((c) => (
            <Row
              key={c.name}
              name={`${c.name} ${c.version}`}
              href={c.homepage}
              use="Web interface (bundled)"
              license={c.license}
              licenseHref={c.notice ? `#${anchor(c.name)}` : ""}
            />
          ))}
          {appLibs.map(debianRow)}
        </tbody>
      </table>
      <p className="selectable">
        The system libraries are those of the operating system; each one's full copyright and licence notice is in the
        file named beside it.
      </p>
      <h3>License texts</h3>
      <p>
        {STANDARD_TEXTS.map(([name, href]) => (
          <span key={name} id={anchor(name)} style={{ marginRight: 12 }}>
            <Link href={href}>{name}</Link>
          </span>
        ))}
      </p>
      <p className="selectable">The notices that must accompany the distributed program follow in full.</p>
      {npm
        .filter((c) => c.notice)
        .map((c) => (
          <section key={c.name} id={anchor(c.name)}>
            <h4>
              {c.name} ({c.license})
            </h4>
            <pre className="selectable">{c.notice}</pre>
          </section>
        ))}
    </div>
  );
}

/** The line that tells where an install is. */
export function installText(version: string, p: InstallProgress): string {
  if (p.phase === "unpacking") return `Unpacking Vortle ${version}...`;
  if (p.phase === "installing") return `Installing Vortle ${version}...`;
  if (p.totalBytes && p.totalBytes > 0) {
    const pct = Math.min(100, Math.floor((p.receivedBytes / p.totalBytes) * 100));
    return `Downloading Vortle ${version}: ${pct}% (${formatBytes(p.receivedBytes)} of ${formatBytes(p.totalBytes)})`;
  }
  if (p.receivedBytes <= 0) return `Downloading Vortle ${version}...`;
  return `Downloading Vortle ${version}: ${formatBytes(p.receivedBytes)}`;
}

function InstallRow() {
  const flow = useSyncExternalStore(watchUpdateFlow, updateFlow);
  if (flow.state !== "installing") return null;
  const p = flow.progress;
  const known = p.phase === "downloading" && p.totalBytes !== null && p.totalBytes > 0;
  const width = known ? `${Math.min(100, (p.receivedBytes / p.totalBytes!) * 100)}%` : undefined;
  // Once the new program moves into place the install goes to its end.
  const cancellable = p.phase !== "installing" && !flow.cancelling;
  return (
    <div data-testid="update-install" style={{ padding: "6px 0" }}>
      <div className="row" style={{ justifyContent: "space-between", gap: 12 }}>
        <span data-testid="update-install-text" className="secondary">
          {installText(flow.version, p)}
        </span>
        <button className="btn" disabled={!cancellable} onClick={() => void cancelUpdate()}>
          {flow.cancelling ? "Cancelling..." : "Cancel"}
        </button>
      </div>
      <div
        className={known ? "bar" : "bar indeterminate"}
        role="progressbar"
        aria-label="Update progress"
        style={{ marginTop: 6 }}
      >
        <div style={width ? { width } : undefined} />
      </div>
    </div>
  );
}

export function About({ platform }: { platform: string }) {
  const [version, setVersion] = useState("");
  const [checking, setChecking] = useState(false);
  const [showLicenses, setShowLicenses] = useState(false);
  const flow = useSyncExternalStore(watchUpdateFlow, updateFlow);

  useEffect(() => {
    bridge()
      .getAppVersion()
      .then((v) => setVersion(String(v)))
      .catch(() => setVersion("Unknown"));
  }, []);

  if (showLicenses) return <Licenses onBack={() => setShowLicenses(false)} />;

  const busy = checking && flow.state !== "installing";
  const check = async () => {
    if (flow.state === "installing") {
      await checkForUpdates(false);
      return;
    }
    setChecking(true);
    try {
      await checkForUpdates(false);
    } finally {
      setChecking(false);
    }
  };

  return (
    <div>
      <div className="header drag">
        <h1>About Vortle</h1>
        <p>System information and open source licenses.</p>
      </div>
      <div className="card" style={{ marginBottom: 16 }}>
        <div className="row" style={{ justifyContent: "space-between", padding: "6px 0" }}>
          <span>App Version</span>
          <strong data-testid="app-version">{version}</strong>
        </div>
        <div className="row" style={{ justifyContent: "space-between", padding: "6px 0" }}>
          <span>Updates</span>
          {/* During an install the button stays: pressing it says that one is under way. */}
          <button className="btn" disabled={busy} onClick={() => void check()}>
            {busy ? "Checking..." : "Check for Updates"}
          </button>
        </div>
        <InstallRow />
        <div className="row" style={{ justifyContent: "space-between", padding: "6px 0" }}>
          <span>Operating System</span>
          <strong data-testid="os-name">{osName(platform)}</strong>
        </div>
      </div>
      <div className="card row" style={{ marginBottom: 16 }}>
        <div style={{ flex: 1 }}>
          <strong>Open source licenses</strong>
          <div className="secondary">
            Vortle is built on open source software. See the components it includes and their licenses.
          </div>
        </div>
        <button className="btn" onClick={() => setShowLicenses(true)}>
          View
        </button>
      </div>
      <div className="row">
        <button className="btn link" onClick={() => open(TERMS_URL)}>
          Terms of Service
        </button>
        <button className="btn link" onClick={() => open(PRIVACY_URL)}>
          Privacy Policy
        </button>
      </div>
    </div>
  );
}
