import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program embeds the build output; "../dist" is where it looks by default.
// The CMake build passes --outDir so that each build tree has its own copy.
export default defineConfig({
  base: "/",
  // Build settings (src/config.ts) come from QVPN_* variables at build time.
  envPrefix: ["VITE_", "QVPN_"],
  plugins: [react()],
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
