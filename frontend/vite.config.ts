import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { shippedPackages } from "./scripts/shipped-packages.ts";

export default defineConfig({
  // Relative asset URLs: the window serves the page from its own scheme.
  base: "./",
  plugins: [react(), shippedPackages()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every asset is a file of its own; nothing is inlined into the page, so the window's
    // script-src 'self' policy holds without hashes.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "happy-dom",
  },
});
