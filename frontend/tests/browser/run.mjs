// Browser tests of the built page against the fake window shell.
import { run } from "./harness.mjs";
// The screens take longest: they go first, so the parallel slots finish together.
import "./screens.mjs";
import "./shell-scanner.mjs";
import "./compress.mjs";

await run();
