// What the build found in the bundle and in the executable's links; the build writes it in place
// of the marker below (a development server keeps the marker, and the list is then absent).
export interface NpmComponent {
  name: string;
  version: string;
  license: string;
  homepage: string;
  notice: string;
}
export interface DebianComponent {
  name: string;
  version: string;
  licenses: string[];
  homepage: string;
  use: string;
  copyrightFile: string;
}
export interface ShippedComponents {
  npm: NpmComponent[];
  debian: DebianComponent[];
  executable: string | null;
}

const raw: string = "__VORTLE_SHIPPED_COMPONENTS__";

export function shippedComponents(): ShippedComponents | null {
  try {
    return JSON.parse(raw) as ShippedComponents;
  } catch {
    return null;
  }
}
