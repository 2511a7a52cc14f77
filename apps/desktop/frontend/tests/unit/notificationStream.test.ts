import { describe, expect, it } from "vitest";
import { keepOpen, type StreamAttempt } from "../../src/api/notifications";

/** Timers run by hand; each connection is ended (or opened) by the test. */
function harness() {
  const timers = new Map<number, { run: () => void; ms: number }>();
  let next = 1;
  // The app's signal that the cloud answers again after a cut.
  const recoveredListeners = new Set<() => void>();
  const deps = {
    setTimer: (run: () => void, ms: number) => {
      timers.set(next, { run, ms });
      return next++;
    },
    clearTimer: (id: unknown) => void timers.delete(id as number),
    recovered: (listener: () => void) => {
      recoveredListeners.add(listener);
      return () => void recoveredListeners.delete(listener);
    },
  };
  const recover = () => {
    for (const listener of [...recoveredListeners]) listener();
  };
  const connections: { signal: AbortSignal; opened: () => void; end: () => void; fail: () => void }[] = [];
  const attempt: StreamAttempt = (signal, opened) =>
    new Promise<void>((resolve, reject) => connections.push({ signal, opened, end: resolve, fail: () => reject(new Error("refused")) }));
  const target = new EventTarget();
  const fire = () => {
    const [[id, timer]] = [...timers.entries()];
    timers.delete(id);
    timer.run();
  };
  const delays = () => [...timers.values()].map((t) => t.ms);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { deps, attempt, target, timers, connections, fire, delays, settle, recover, recoveredListeners };
}

describe("the notification stream kept open", () => {
  it("opens again after a cut, backing off 2 s doubling to 60 s, and starts again at 2 s once a connection opened", async () => {
    const h = harness();
    const stop = keepOpen(h.attempt, h.deps, h.target);
    expect(h.connections).toHaveLength(1);
    // The cloud closes the open stream; then every attempt is refused.
    h.connections[0]!.opened();
    h.connections[0]!.end();
    const seen: number[] = [];
    for (let i = 0; i < 7; i++) {
      await h.settle();
      seen.push(...h.delays());
      h.fire();
      h.connections.at(-1)!.fail();
    }
    expect(seen).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]);
    await h.settle();
    h.fire();
    h.connections.at(-1)!.opened();
    h.connections.at(-1)!.end();
    await h.settle();
    expect(h.delays()).toEqual([2_000]);
    stop();
  });

  it("opens at once when the cloud answers the app again after a long cut, not at the end of its back-off", async () => {
    const h = harness();
    const stop = keepOpen(h.attempt, h.deps, h.target);
    h.connections[0]!.opened();
    h.connections[0]!.end();
    // Refused for a while: the back-off has grown to 32 s.
    for (let i = 0; i < 4; i++) {
      await h.settle();
      h.fire();
      h.connections.at(-1)!.fail();
    }
    await h.settle();
    expect(h.delays()).toEqual([32_000]);
    const before = h.connections.length;
    h.recover();
    expect(h.connections).toHaveLength(before + 1);
    expect(h.timers.size).toBe(0);
    // While that connection is open, the signal changes nothing; stopping unsubscribes.
    h.recover();
    expect(h.connections).toHaveLength(before + 1);
    stop();
    expect(h.recoveredListeners.size).toBe(0);
  });

  it("opens at once when the network comes back or the window gains focus, and not twice", async () => {
    const h = harness();
    const stop = keepOpen(h.attempt, h.deps, h.target);
    for (const event of ["online", "focus"]) {
      const before = h.connections.length;
      h.connections.at(-1)!.fail();
      await h.settle();
      expect(h.timers.size).toBe(1);
      h.target.dispatchEvent(new Event(event));
      expect(h.connections).toHaveLength(before + 1);
      expect(h.timers.size).toBe(0);
      // While a connection is open, the events change nothing.
      h.target.dispatchEvent(new Event(event));
      expect(h.connections).toHaveLength(before + 1);
    }
    stop();
  });

  it("stopping aborts the open connection and opens no other", async () => {
    const h = harness();
    const stop = keepOpen(h.attempt, h.deps, h.target);
    stop();
    expect(h.connections[0]!.signal.aborted).toBe(true);
    h.connections[0]!.end();
    await h.settle();
    h.target.dispatchEvent(new Event("online"));
    expect(h.connections).toHaveLength(1);
    expect(h.timers.size).toBe(0);
  });
});
