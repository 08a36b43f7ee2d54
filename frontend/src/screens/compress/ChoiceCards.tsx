// The options column: the choice groups of the Compress screen with their estimated figures, and
// the yes-or-no options of the Decompress screen.

import { Info } from "lucide-react";
import type { LevelEstimateState } from "../../estimates";
import { formatBytes, formatShortDuration } from "../../format";
import { writeLevel, type Level } from "../../storage";
import { levelFigures, photoFormatFigures, type Figures } from "./figures";

function ChoiceCard(props: {
  label: string;
  checked: boolean;
  disabled: boolean;
  figures: Figures | null;
  loading: boolean;
  onSelect: () => void;
}) {
  return (
    <button
      className="choice"
      role="radio"
      aria-checked={props.checked}
      disabled={props.disabled}
      onClick={props.onSelect}
    >
      <span>{props.label}</span>
      <span className="figures">
        {props.figures ? (
          <>
            <div>{formatBytes(props.figures.savedBytes)}</div>
            <div>{formatShortDuration(props.figures.seconds)}</div>
          </>
        ) : props.loading ? (
          <span className="placeholder small" data-testid="figure-placeholder" />
        ) : null}
      </span>
    </button>
  );
}

const LEVELS = [
  ["Off", 0],
  ["Fast", 3],
  ["Balanced", 7],
  ["Maximum", 9],
] as const;

const PHOTO_FORMATS = [
  ["Off", "off"],
  ["JPEG", "jpeg"],
  ["JPEG XL", "jxl"],
] as const;

// Re-encoding keeps every pixel but not the file's bytes, and nothing turns it back.
const PHOTO_NOTES: Record<string, string> = {
  jpeg: "Re-encode photos as smaller JPEGs with the same pixels. This is permanent: the original files are replaced and can't be brought back.",
  jxl: "Convert photos to JPEG XL. Convert back into your originals anytime.",
};

export interface CompressChoices {
  fileOn: boolean;
  setFileOn: (v: boolean) => void;
  imageOn: boolean;
  setImageOn: (v: boolean) => void;
  outputFormat: string;
  setOutputFormat: (v: string) => void;
  level: Level;
  setLevel: (v: Level) => void;
  reshrink: boolean;
  setReshrink: (v: boolean) => void;
}

export function CompressOptions(props: { choices: CompressChoices; estimate: LevelEstimateState; running: boolean }) {
  const c = props.choices;
  const { estimate, running } = props;
  const loading = estimate.status === "loading";
  const fileSelected = c.fileOn ? c.level : 0;
  const photoSelected = !c.imageOn ? "off" : c.outputFormat === "jxl" ? "jxl" : "jpeg";
  return (
    <>
      <div className="card choice-group" role="radiogroup" aria-label="Files and apps">
        <h4>Files and apps</h4>
        <div className="choices">
          {LEVELS.map(([name, lv]) => (
            <ChoiceCard
              key={name}
              label={name}
              checked={fileSelected === lv}
              disabled={running}
              figures={lv ? levelFigures(estimate, lv) : null}
              loading={lv !== 0 && loading}
              onSelect={() => {
                if (lv === 0) c.setFileOn(false);
                else {
                  c.setFileOn(true);
                  c.setLevel(lv);
                  writeLevel(lv);
                }
              }}
            />
          ))}
        </div>
        {c.fileOn && (
          <label className="row" style={{ marginTop: 12, fontSize: 13 }}>
            <input
              type="checkbox"
              className="check"
              checked={c.reshrink}
              disabled={running}
              onChange={(e) => c.setReshrink(e.target.checked)}
            />
            Reshrink already-shrunk files
            <span title="Files already shrunk the same way are skipped by default. Turn this on to try shrinking them further. Slower.">
              <Info size={14} />
            </span>
          </label>
        )}
      </div>
      <div className="card choice-group" role="radiogroup" aria-label="Photos">
        <h4>Photos</h4>
        <div className="choices">
          {PHOTO_FORMATS.map(([name, fmt]) => (
            <ChoiceCard
              key={name}
              label={name}
              checked={photoSelected === fmt}
              disabled={running}
              figures={fmt === "off" ? null : photoFormatFigures(estimate, fmt, c.level)}
              loading={fmt !== "off" && loading}
              onSelect={() => {
                if (fmt === "off") c.setImageOn(false);
                else {
                  c.setImageOn(true);
                  c.setOutputFormat(fmt);
                }
              }}
            />
          ))}
        </div>
        {photoSelected !== "off" && (
          <p className="secondary" style={{ fontSize: 13 }} data-testid="photo-note">
            {PHOTO_NOTES[photoSelected]}
          </p>
        )}
      </div>
    </>
  );
}

export function RestoreOptions(props: {
  imageOn: boolean;
  setImageOn: (v: boolean) => void;
  fileOn: boolean;
  setFileOn: (v: boolean) => void;
}) {
  const rows = [
    ["Restore photos", "Turn JPEG XL photos back into JPEGs", props.imageOn, props.setImageOn],
    ["Restore files", "Return compressed files to full size", props.fileOn, props.setFileOn],
  ] as const;
  return (
    <div className="card choice-group">
      {rows.map(([title, text, value, set]) => (
        <div key={title} style={{ marginBottom: 14 }} role="group" aria-label={title}>
          <h4>{title}</h4>
          <div className="secondary" style={{ marginBottom: 8 }}>
            {text}
          </div>
          <div className="yesno">
            <button className="btn" aria-pressed={value} onClick={() => set(true)}>
              Yes
            </button>
            <button className="btn" aria-pressed={!value} onClick={() => set(false)}>
              No
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}
