/// <reference types="node" />
// Builds the page as the program's build does (the Vite command line, in
// production mode), with the controls fixture page beside it, into a fresh directory.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const uiRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

/** `settings`: build settings (QVPN_*) given in place of the environment's. */
export function buildPage(settings: Record<string, string> = {}): string {
  const outDir = mkdtempSync(join(tmpdir(), "qvpn-ui-page-"));
  // The test runner sets NODE_ENV=test, which would build React's development bundle.
  const { NODE_ENV: _ignored, ...inherited } = process.env;
  const env = { ...inherited, ...settings };
  execFileSync(
    join(uiRoot, "node_modules/.bin/vite"),
    ["build", "--config", "tests/browser/vite.fixtures.config.ts", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"],
    { cwd: uiRoot, env, stdio: ["ignore", "inherit", "inherit"] },
  );
  return outDir;
}
