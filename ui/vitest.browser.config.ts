import { defineConfig } from "vitest/config";

// Browser tests: node drives Debian's chromium through playwright-core against
// the built page, the bridge double and the REST double.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    // Each worker builds the page and runs its own chromium: two at most, also
    // when the suite is started by hand beside other builds and tests.
    maxWorkers: 2,
    // Limits for a machine under heavy load, where one page takes seconds to
    // come up; every wait inside a test has its own, shorter limit.
    testTimeout: 120_000,
    // Building the page with Vite and starting chromium, before a file's first test.
    hookTimeout: 180_000,
  },
});
