import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Unit tables: jsdom, beside the code they test.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // The default 5 s is too short on a machine under load, where one table
    // of page-storage cases once took 5.1 s.
    testTimeout: 30_000,
  },
});
