#!/usr/bin/env node
// Copies the third-party files the page ships into public/: the country flags
// the UI knows (MIT, flag-icons) and the licences of the flags and of Poppins
// (whose font files Vite bundles from @fontsource/poppins). The outputs are
// committed; run this again after changing the flag list or the packages.
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const modules = join(ui, "node_modules");
const codes = JSON.parse(readFileSync(join(ui, "src/shared/flag-codes.json"), "utf8"));

const flags = join(ui, "public/flags");
mkdirSync(flags, { recursive: true });
for (const name of readdirSync(flags)) rmSync(join(flags, name));
for (const code of codes) {
  copyFileSync(join(modules, "flag-icons/flags/4x3", `${code}.svg`), join(flags, `${code}.svg`));
}
copyFileSync(join(modules, "flag-icons/LICENSE"), join(flags, "LICENSE-flag-icons.txt"));

mkdirSync(join(ui, "public/fonts"), { recursive: true });
copyFileSync(join(modules, "@fontsource/poppins/LICENSE"), join(ui, "public/fonts/LICENSE-poppins.txt"));
console.log(`copied ${codes.length} flags and 2 licences`);
