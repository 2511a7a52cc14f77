import { defineConfig } from "vitest/config";

// Pure rules run in Node; the pages are tested in chromium against the built bundle.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    // The rules run beside the whole build and test suite: reading every source file or
    // importing much of the page's code can take far longer there than vitest's five
    // seconds, which would then fail a rule that holds.
    testTimeout: 120_000,
  },
});
