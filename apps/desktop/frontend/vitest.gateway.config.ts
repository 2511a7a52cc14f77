import { defineConfig } from "vitest/config";

// The workspace's gateway client against the real agent gateway, started by the test.
export default defineConfig({
  test: {
    include: ["tests/gateway/**/*.test.ts"],
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 300_000,
    fileParallelism: false,
  },
});
