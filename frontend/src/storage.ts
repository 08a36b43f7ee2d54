// Settings kept in the web view's local storage, as text.

export type Level = 3 | 7 | 9;

export function readLevel(): Level {
  try {
    const v = localStorage.getItem("vl_level");
    if (v === "3") return 3;
    if (v === "7") return 7;
    return 9;
  } catch {
    return 9;
  }
}

export function writeLevel(level: Level): void {
  try {
    localStorage.setItem("vl_level", String(level));
  } catch {
    // A setting that cannot be kept only costs the user the choice next time.
  }
}

export function readStartSettings() {
  const get = (k: string) => localStorage.getItem(k);
  return {
    fileCompressionEnabled: get("vl_fileComp") !== "false" && get("vl_nativeAlgo") !== "off",
    imageCompressionEnabled: get("vl_imageComp") !== "false",
    outputFormat: get("vl_outputFormat") || "jpeg",
  };
}

export function writeChoices(file: boolean, image: boolean, outputFormat: string): void {
  localStorage.setItem("vl_fileComp", String(file));
  localStorage.setItem("vl_imageComp", String(image));
  localStorage.setItem("vl_outputFormat", outputFormat);
}

export const EULA_KEY = "vortle_eula_agreed";

export function eulaAccepted(): boolean {
  return !!localStorage.getItem(EULA_KEY);
}

export function acceptEula(): void {
  localStorage.setItem(EULA_KEY, "true");
}
