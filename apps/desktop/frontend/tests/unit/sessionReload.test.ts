import { beforeEach, describe, expect, it, vi } from "vitest";

// A reload of the desktop page: the page's own copy of the session has no refresh token
// (it stays in the native store), and the native session file is missing or unreadable.
class MemoryStorage {
  private items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const b64 = (value: unknown) => Buffer.from(JSON.stringify(value)).toString("base64url");
const accessToken = `${b64({ alg: "none" })}.${b64({ sub: "u1", org_id: "org1", scopes: ["a:b:read"] })}.sig`;

type Calls = { cmd: string; args?: Record<string, unknown> }[];

async function reloadedPage(read: () => Promise<unknown>) {
  vi.resetModules();
  const calls: Calls = [];
  const sessionStorage = new MemoryStorage();
  sessionStorage.setItem(
    "vorlix_tokens",
    JSON.stringify({ accessToken, refreshToken: "", idToken: "", expiresAt: Date.now() + 3_600_000, orgId: "org1" }),
  );
  (globalThis as Record<string, unknown>).window = {
    localStorage: new MemoryStorage(),
    sessionStorage,
    __VORLIX_IPC__: {
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        calls.push({ cmd, args });
        if (cmd === "read_session_credential") return read();
        return true;
      },
      listen: () => () => {},
    },
  };
  const session = await import("../../src/auth/session");
  return { session, calls };
}

describe("a reload while the native session is missing or unreadable", () => {
  beforeEach(() => {
    delete (globalThis as Record<string, unknown>).window;
  });

  it.each([
    ["the session file is missing", async () => null],
    [
      "the session file is unreadable",
      async () => {
        throw new Error("read session: invalid JSON");
      },
    ],
  ])("%s: the page stays signed in and nothing without a refresh token is stored", async (_name, read) => {
    const { session, calls } = await reloadedPage(read);
    await expect(session.restoreSession()).resolves.toBe(true);
    await session.nativeWritesSettled();
    const writes = calls.filter((c) => c.cmd === "write_session_credential");
    expect(writes).toEqual([]);
    // A fresh import of the session module transforms much of the page's code: on a
    // loaded machine that alone can pass vitest's default five seconds.
  }, 120_000);
});
