import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { readSettings } from "./src/settings";

// `npm run dev` serves the page in a plain browser: the bridge double stands in
// for the program before any of the page's scripts run. Builds never carry it.
function bridgeDoubleInDev(): Plugin {
  return {
    name: "qvpn-bridge-double",
    apply: "serve",
    transformIndexHtml: () => [
      { tag: "script", attrs: { src: "/tests/doubles/bridge/bridge-double.js" }, injectTo: "head-prepend" },
    ],
  };
}

// The page refuses a malformed build setting when it starts, which leaves a
// blank window: refuse it here already, with the same rules.
function buildSettingsChecked(): Plugin {
  return {
    name: "qvpn-build-settings",
    configResolved(config) {
      readSettings(config.env);
    },
  };
}

// The program embeds the build output; "../dist" is where it looks by default.
// The CMake build passes --outDir so that each build tree has its own copy.
export default defineConfig({
  base: "/",
  // Build settings (src/config.ts) come from QVPN_* variables at build time.
  envPrefix: ["VITE_", "QVPN_"],
  plugins: [react(), bridgeDoubleInDev(), buildSettingsChecked()],
  // Scripts in ASCII, other characters escaped: the web view keeps a script
  // with any character beyond Latin-1 as 16-bit text, twice the memory.
  esbuild: { charset: "ascii" },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    // Assets are embedded and served by the program, never inlined as data URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { host: "127.0.0.1", port: 5176, strictPort: true },
});
