// Browser tests of the built page against the fake window shell.
//   node tests/browser/run.mjs [--jobs N] [FILE.mjs...]
// runs the tests of the files named (all of them by default), N at once (VORTLE_BROWSER_JOBS
// overrides it). CTest runs each file as a test of its own, so that it can spread them over the
// machine beside the rest of the suite.
import { run } from "./harness.mjs";

const args = process.argv.slice(2);
let jobs = 4;
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--jobs") jobs = Number.parseInt(args[++i], 10);
  else files.push(args[i]);
}
// The screens take longest: they go first, so the parallel slots finish together.
for (const f of files.length ? files : ["screens.mjs", "shell-scanner.mjs", "compress.mjs"]) await import(`./${f}`);
await run(jobs);
