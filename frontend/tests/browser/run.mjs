// Browser tests of the built page against the fake window shell.
import { run } from "./harness.mjs";
import "./shell-scanner.mjs";
import "./compress.mjs";
import "./screens.mjs";

await run();
