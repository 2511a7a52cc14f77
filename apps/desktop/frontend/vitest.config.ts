import { defineConfig } from "vitest/config";

// Pure rules run in Node; the pages are tested in chromium against the built bundle.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
