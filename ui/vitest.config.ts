import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Unit tables: jsdom, beside the code they test.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
