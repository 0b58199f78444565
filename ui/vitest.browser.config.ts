import { defineConfig } from "vitest/config";

// Browser tests: node drives Debian's chromium through playwright-core against
// the built page, the bridge double and the REST double.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
