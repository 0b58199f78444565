// The project's build with more pages beside index.html: the controls and
// world map fixtures that only the browser tests load.
import { fileURLToPath } from "node:url";
import { mergeConfig } from "vite";
import base from "../../vite.config";

const at = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default mergeConfig(base, {
  build: {
    rollupOptions: {
      input: { index: at("../../index.html"), controls: at("./fixtures/controls.html"), map: at("./fixtures/map.html") },
    },
  },
});
