import { describe, expect, it } from "vitest";
import { createSessionCommandQueue } from "../../src/native/bridge";

type Answer = { code: string; message: string } | null;
const busy = { code: "LOCK_BUSY", message: "session lock busy" };

function queue(answers: Answer[]) {
  const calls: string[] = [];
  const slept: number[] = [];
  let at = 0;
  const q = createSessionCommandQueue({
    isDesktop: () => true,
    invoke: async (cmd) => {
      calls.push(cmd);
      const answer = answers[Math.min(at++, answers.length - 1)];
      if (answer !== null) throw answer;
    },
    sleep: async (ms) => {
      slept.push(ms);
    },
  });
  return { q, calls, slept };
}

describe("session command queue", () => {
  it.each([
    ["accepted at once", [null], true, 1, []],
    ["busy, busy, accepted", [busy, busy, null], true, 3, [100, 200]],
    ["unknown command counts as done", [{ code: "UNKNOWN_COMMAND", message: "Command write_session_credential not found" }], false, 1, []],
    // The code decides, whatever the words beside it say.
    ["busy in other words", [{ code: "LOCK_BUSY", message: "凭证锁被占用" }, null], true, 2, [100]],
    ["a missing command in other words", [{ code: "UNKNOWN_COMMAND", message: "no such thing" }], false, 1, []],
  ])("%s", async (_name, answers, stored, attempts, slept) => {
    const { q, calls, slept: pauses } = queue(answers as Answer[]);
    await expect(q("write_session_credential", {})).resolves.toBe(stored);
    expect(calls.length).toBe(attempts);
    expect(pauses).toEqual(slept);
  });

  it("a third busy answer fails the write", async () => {
    const { q, calls } = queue([busy]);
    await expect(q("write_session_credential", {})).rejects.toBe(busy);
    expect(calls.length).toBe(3);
  });

  it("any other rejection fails at once and does not block the next call", async () => {
    const changed = { code: "SESSION_CHANGED", message: "session changed" };
    const { q, calls } = queue([changed, null]);
    await expect(q("write_session_credential", {})).rejects.toBe(changed);
    await expect(q("clear_session_credential")).resolves.toBe(true);
    expect(calls).toEqual(["write_session_credential", "clear_session_credential"]);
  });

  it("words that once meant busy or missing, under another code, fail at once", async () => {
    for (const message of ["session lock busy", "unknown command: write_session_credential", "Command write_session_credential not found"]) {
      const failed = { code: "FAILED", message };
      const { q, calls } = queue([failed, null]);
      await expect(q("write_session_credential", {})).rejects.toBe(failed);
      expect(calls.length, message).toBe(1);
    }
  });

  it("runs calls one after another in call order", async () => {
    const order: string[] = [];
    let release: () => void = () => {};
    const q = createSessionCommandQueue({
      isDesktop: () => true,
      invoke: async (cmd) => {
        order.push(`start ${cmd}`);
        if (cmd === "write_session_credential") await new Promise<void>((r) => (release = r));
        order.push(`end ${cmd}`);
      },
      sleep: async () => {},
    });
    const first = q("write_session_credential", {});
    const second = q("clear_session_credential");
    await Promise.resolve();
    release();
    await Promise.all([first, second]);
    expect(order).toEqual([
      "start write_session_credential",
      "end write_session_credential",
      "start clear_session_credential",
      "end clear_session_credential",
    ]);
  });

  it("outside the desktop nothing is called", async () => {
    let called = false;
    const q = createSessionCommandQueue({ isDesktop: () => false, invoke: async () => void (called = true), sleep: async () => {} });
    await expect(q("clear_session_credential")).resolves.toBe(false);
    expect(called).toBe(false);
  });
});
