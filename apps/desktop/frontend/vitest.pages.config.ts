import { defineConfig } from "vitest/config";

// The built front end in headless chromium, served as the program serves it, against the
// stateful front-end cloud. Files run one at a time: each starts its own chromium.
export default defineConfig({
  test: {
    include: ["tests/pages/**/*.test.ts"],
    environment: "node",
    testTimeout: 90_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
