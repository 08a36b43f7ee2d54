import { Monitor, Moon, ShieldCheck, Sun } from "lucide-react";
import type { Theme } from "../theme";

interface Props {
  theme: Theme;
  setTheme: (t: Theme) => void;
  platform: string;
  requestPermissions: (cb?: () => void) => void;
}

export function Settings({ theme, setTheme, platform, requestPermissions }: Props) {
  const options: Array<[Theme, string, typeof Sun]> = [
    ["system", "System", Monitor],
    ["light", "Light", Sun],
    ["dark", "Dark", Moon],
  ];
  return (
    <div>
      <div className="header drag">
        <h1>Settings</h1>
        <p>Choose how Vortle looks.</p>
      </div>
      {platform === "darwin" && (
        <div className="card row" style={{ marginBottom: 16 }}>
          <ShieldCheck size={22} />
          <div style={{ flex: 1 }}>
            <strong>File access</strong>
            <div className="secondary">Review Full Disk Access, App Management and the compression helper.</div>
          </div>
          <button className="btn" onClick={() => requestPermissions()}>
            Review permissions
          </button>
        </div>
      )}
      <div className="card">
        <strong>Theme</strong>
        <div className="secondary" style={{ marginBottom: 12 }}>
          Select the application appearance.
        </div>
        <div className="row" role="group" aria-label="Theme">
          {options.map(([value, label, Icon]) => (
            <button
              key={value}
              className={`btn${theme === value ? " primary" : ""}`}
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
            >
              <Icon size={16} /> {label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
