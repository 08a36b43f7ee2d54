// Build step behind the licences view: it lists what the program really ships, the npm packages
// whose modules went into the bundle and the Debian packages of the libraries that the executable
// and its window module link (and of the image tools it runs), and writes the list into the
// bundle in place of a marker.

import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, realpathSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import type { Plugin } from "vite";
import type { DebianComponent, NpmComponent, ShippedComponents } from "../src/shipped.ts";

export const MARKER = "__VORTLE_SHIPPED_COMPONENTS__";

function packageRoot(moduleId: string): string | null {
  const clean = moduleId.replace(/^\0/, "").split("?")[0];
  const i = clean.lastIndexOf("/node_modules/");
  if (i < 0) return null;
  const rest = clean.slice(i + "/node_modules/".length).split("/");
  const depth = rest[0].startsWith("@") ? 2 : 1;
  return clean.slice(0, i + "/node_modules/".length) + rest.slice(0, depth).join("/");
}

function readNotice(dir: string): string {
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying|notice)(\.|$)/i.test(f));
  return file ? readFileSync(join(dir, file), "utf8").trim() : "";
}

function npmComponent(dir: string): NpmComponent {
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const repo = typeof pkg.repository === "string" ? pkg.repository : pkg.repository?.url;
  return {
    name: pkg.name,
    version: pkg.version,
    license: typeof pkg.license === "string" ? pkg.license : "see notice",
    homepage: String(pkg.homepage ?? repo ?? "").replace(/^git\+/, "").replace(/\.git$/, ""),
    notice: readNotice(dir),
  };
}

function run(cmd: string, args: string[]): string {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch (err) {
    // A command that found only some of what it was asked (dpkg -S) still printed those.
    return String((err as { stdout?: unknown }).stdout ?? "");
  }
}

/** The shared libraries the executable names directly, resolved as the loader would. */
function neededLibraries(exe: string): string[] {
  const needed = [...run("readelf", ["-d", exe]).matchAll(/\(NEEDED\)\s+Shared library: \[(.+?)\]/g)]
    .map((m) => m[1]);
  const cache = run("ldconfig", ["-p"]);
  const paths: string[] = [];
  for (const lib of needed) {
    const m = cache.match(new RegExp(`^\\s*${lib.replace(/[.+]/g, "\\$&")} \\(([^)]*)\\) => (.+)$`, "m"));
    if (m && /x86-64|x86_64/.test(m[1])) paths.push(m[2].trim());
    else if (m) paths.push(m[2].trim());
  }
  return paths;
}

/** The forms under which dpkg may have recorded a file: as given, resolved, and across the /lib merge. */
function pathForms(path: string): string[] {
  const candidates = [path];
  try {
    candidates.push(realpathSync(path));
  } catch {
    // A path that cannot be resolved is looked up as it is.
  }
  return candidates.flatMap((p) => [p, p.replace(/^\/usr\/lib\//, "/lib/"), p.replace(/^\/lib\//, "/usr/lib/")]);
}

/**
 * The Debian package of each path, from one dpkg query for all of them (each query reads dpkg's
 * whole file database, so one per path made this step take most of the page's build).
 */
function debianPackagesOf(paths: string[]): Map<string, string> {
  const forms = new Map(paths.map((p) => [p, [...new Set(pathForms(p))]]));
  const owner = new Map<string, string>();
  const all = [...new Set([...forms.values()].flat())];
  for (const line of (all.length ? run("dpkg", ["-S", ...all]) : "").split("\n")) {
    const m = line.match(/^([^:,\s]+)(?::[a-z0-9]+)?(?:, [^:]+)?: (\/.*)$/);
    if (m && !owner.has(m[2])) owner.set(m[2], m[1]);
  }
  const result = new Map<string, string>();
  for (const [p, fs] of forms) {
    const pkg = fs.map((f) => owner.get(f)).find((x) => x !== undefined);
    if (pkg) result.set(p, pkg);
  }
  return result;
}

function debianComponent(pkg: string, use: string): DebianComponent {
  const fields = run("dpkg-query", ["-W", "-f", "${Version}\t${Homepage}", pkg]).split("\t");
  const copyrightFile = `/usr/share/doc/${pkg}/copyright`;
  let licenses: string[] = [];
  if (existsSync(copyrightFile)) {
    const text = readFileSync(copyrightFile, "utf8");
    licenses = [...new Set([...text.matchAll(/^License:\s*(.+)$/gm)].map((m) => m[1].trim()))];
  }
  return {
    name: pkg,
    version: fields[0] ?? "",
    homepage: fields[1] ?? "",
    licenses,
    use,
    copyrightFile,
  };
}

function findExecutable(root: string): string | null {
  const given = process.env.VORTLE_EXE;
  if (given) return existsSync(given) ? resolve(given) : null;
  const guess = resolve(root, "../build/src/vortle");
  return existsSync(guess) ? guess : null;
}

/**
 * The window's module beside the executable (vortle-window-VERSION.so), which links the toolkit
 * and the web engine that the executable itself does not. A build folder may still hold a module
 * of a version it was configured with before: each one there is read.
 */
function windowModules(exe: string): string[] {
  const dir = dirname(exe);
  return readdirSync(dir)
    .filter((f) => /^vortle-window-.+\.so$/.test(f))
    .sort()
    .map((f) => join(dir, f));
}

function which(tool: string): string | null {
  const out = run("sh", ["-c", `command -v ${tool}`]).trim();
  return out || null;
}

export function debianComponents(exe: string | null): DebianComponent[] {
  const libs = exe ? [...new Set([exe, ...windowModules(exe)].flatMap(neededLibraries))] : [];
  const tools = ["cjxl", "djxl", "jpegtran"].map((t) => [t, which(t)] as const);
  const owners = debianPackagesOf([...libs, ...tools.flatMap(([, p]) => (p ? [p] : []))]);
  const byPkg = new Map<string, DebianComponent>();
  for (const lib of libs) {
    const pkg = owners.get(lib);
    if (pkg && !byPkg.has(pkg)) byPkg.set(pkg, debianComponent(pkg, `Shared library ${lib.split("/").pop()}`));
  }
  for (const [tool, path] of tools) {
    const pkg = path ? owners.get(path) : undefined;
    if (pkg && !byPkg.has(pkg)) byPkg.set(pkg, debianComponent(pkg, `Image tool ${tool}`));
    else if (pkg) byPkg.get(pkg)!.use += `, image tool ${tool}`;
  }
  return [...byPkg.values()].sort((a, b) => a.name.localeCompare(b.name));
}

export function shippedPackages(): Plugin {
  let root = process.cwd();
  return {
    name: "vortle-shipped-packages",
    configResolved(config) {
      root = config.root;
    },
    renderChunk(code) {
      const marker = new RegExp(`(["'\`])${MARKER}\\1`, "g");
      if (!marker.test(code)) return null;
      const dirs = new Set<string>();
      for (const id of this.getModuleIds()) {
        const dir = packageRoot(id);
        if (dir && existsSync(join(dir, "package.json"))) dirs.add(dir);
      }
      // A package's nested helpers (for example react-dom's scheduler) count as their own.
      const npm = [...dirs]
        .map(npmComponent)
        .filter((c, i, all) => all.findIndex((o) => o.name === c.name) === i)
        .sort((a, b) => a.name.localeCompare(b.name));
      const exe = findExecutable(root);
      const shipped: ShippedComponents = { npm, debian: debianComponents(exe), executable: exe ? dirname(exe) : null };
      const literal = JSON.stringify(JSON.stringify(shipped));
      return { code: code.replace(marker, () => literal), map: null };
    },
  };
}
