import { afterEach, beforeEach, describe, expect, it } from "vitest";
import WebSocket from "ws";
import { GatewayClient, RECONNECT_DELAYS_MS, type GatewayStatus, type SocketLike } from "../../src/ai/gatewayClient";
import { DEVICE_KEY, identityFromSeed, loadDeviceIdentity, type KeyValueStore } from "../../src/ai/identity";
import { connectParams, devicePayload } from "../../src/ai/protocol";
import { followUserConfig, type UserConfig } from "../../src/ai/userConfig";
import { FakeGateway, checkConnect } from "../support/fakeGateway";

class MemoryStore implements KeyValueStore {
  values = new Map<string, string>();
  get(key: string) {
    return this.values.get(key) ?? null;
  }
  set(key: string, value: string) {
    this.values.set(key, value);
  }
}

async function until(check: () => boolean, what: string, deadlineMs = 20_000): Promise<void> {
  const end = Date.now() + deadlineMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const seed = (byte: number) => new Uint8Array(32).fill(byte);

let gateway: FakeGateway;
let clients: GatewayClient[] = [];
let logs: string[] = [];

beforeEach(async () => {
  gateway = new FakeGateway();
  await gateway.start();
  logs = [];
});

afterEach(async () => {
  for (const client of clients) client.close();
  clients = [];
  await gateway.stop();
});

function client(options: { store?: MemoryStore; token?: string; version?: string; handshakeTimeoutMs?: number } = {}) {
  const store = options.store ?? new MemoryStore();
  const made = new GatewayClient({
    endpoint: { ws_url: gateway.url, token: options.token ?? gateway.token, version: options.version },
    identity: () => loadDeviceIdentity(store),
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    startDelayMs: 1,
    reconnectDelaysMs: [5, 5, 5, 5, 5],
    handshakeTimeoutMs: options.handshakeTimeoutMs ?? 20_000,
    log: (...parts) => logs.push(parts.map(String).join(" ")),
  });
  clients.push(made);
  return made;
}

function statuses(made: GatewayClient): GatewayStatus[] {
  const seen: GatewayStatus[] = [];
  made.onStatus((s) => seen.push(s));
  return seen;
}

describe("device identity", () => {
  it("keeps a stored identity whose seed gives its key and id", async () => {
    const store = new MemoryStore();
    const good = await identityFromSeed(seed(7));
    store.set(DEVICE_KEY, JSON.stringify(good));
    expect(await loadDeviceIdentity(store, () => seed(9))).toEqual(good);
    expect(good.id).toMatch(/^[0-9a-f]{64}$/);
    expect(good.privateKey).not.toMatch(/[=+/]/);
  });

  it.each<[string, (good: { privateKey: string; publicKey: string; id: string }, other: { publicKey: string; id: string }) => string]>([
    ["a public key of another seed", (g, o) => JSON.stringify({ ...g, publicKey: o.publicKey })],
    ["an id of another key", (g, o) => JSON.stringify({ ...g, id: o.id })],
    ["a seed that is not Base64URL", (g) => JSON.stringify({ ...g, privateKey: g.privateKey + "==" })],
    ["a seed of 31 bytes", (g) => JSON.stringify({ ...g, privateKey: Buffer.alloc(31, 7).toString("base64url") })],
    ["no JSON", () => "{not json"],
    ["missing fields", (g) => JSON.stringify({ privateKey: g.privateKey })],
  ])("replaces a stored identity with %s", async (_name, stored) => {
    const store = new MemoryStore();
    const good = await identityFromSeed(seed(7));
    const other = await identityFromSeed(seed(8));
    store.set(DEVICE_KEY, stored(good, other));
    const fresh = await identityFromSeed(seed(9));
    expect(await loadDeviceIdentity(store, () => seed(9))).toEqual(fresh);
    expect(JSON.parse(store.get(DEVICE_KEY)!)).toEqual(fresh);
  });

  it("uses the replacement identity in the next handshake", async () => {
    const store = new MemoryStore();
    const good = await identityFromSeed(seed(7));
    const other = await identityFromSeed(seed(8));
    store.set(DEVICE_KEY, JSON.stringify({ ...good, publicKey: other.publicKey }));
    const made = client({ store });
    made.start();
    await until(() => made.status === "open", "open");
    const stored = JSON.parse(store.get(DEVICE_KEY)!) as { id: string };
    expect(stored.id).not.toBe(good.id);
    expect(gateway.connects).toEqual([{ ok: true, deviceId: stored.id }]);
  });

  it("signs exactly the text the gateway checks, and a changed part fails the check", async () => {
    const identity = await identityFromSeed(seed(3));
    const challenge = { nonce: "n-1", ts: 1_700_000_000_123 };
    const params = (await connectParams({ ws_url: "ws://x", token: "tok", version: "2026.9.6" }, identity, challenge)) as unknown as Record<string, unknown>;
    expect(devicePayload(identity.id, "tok", challenge)).toBe(
      `v2|${identity.id}|openclaw-control-ui|ui|operator|operator.read,operator.write,operator.admin,operator.approvals,operator.pairing,operator.talk-secrets|1700000000123|tok|n-1`,
    );
    expect(checkConnect(params, "tok", "n-1", challenge.ts)).toEqual({ ok: true, deviceId: identity.id });
    expect(checkConnect(params, "other", "n-1", challenge.ts).ok).toBe(false);
    expect(checkConnect(params, "tok", "n-2", challenge.ts).ok).toBe(false);
    const forged = { ...params, device: { ...(params.device as object), signedAt: challenge.ts + 1 } };
    expect(checkConnect(forged, "tok", "n-1", challenge.ts + 1)).toEqual({ ok: false, reason: "signature" });
    expect(params).toMatchObject({
      client: { id: "openclaw-control-ui", mode: "ui", version: "2026.9.6", platform: "browser", displayName: "Vorlix" },
      userAgent: "vorlix",
      locale: "zh-CN",
      auth: { token: "tok" },
    });
    const plain = await connectParams({ ws_url: "ws://x", token: "tok" }, identity, challenge);
    expect(plain.client.version).toBe("0.1.0");
    expect(checkConnect({ ...params, jwt: "user.jwt" }, "tok", "n-1", challenge.ts)).toEqual({ ok: false, reason: "unexpected property 'jwt'" });
  });
});

describe("handshake and reconnection", () => {
  it("opens after a signed handshake and answers calls by id", async () => {
    const made = client();
    const seen = statuses(made);
    let opened = 0;
    made.onConnect(() => opened++);
    made.start();
    await until(() => made.status === "open", "open");
    expect(seen).toEqual(["connecting", "open"]);
    expect(opened).toBe(1);
    const connect = gateway.named("connect")[0];
    expect(connect.id).toBe("c1");
    expect(connect.params).not.toHaveProperty("jwt");
    gateway.on("echo.twice", (p) => ({ ok: true, payload: { twice: Number(p.n) * 2 } }));
    const [a, b] = await Promise.all([made.call("echo.twice", { n: 2 }), made.call("echo.twice", { n: 5 })]);
    expect([a, b]).toEqual([{ twice: 4 }, { twice: 10 }]);
    expect(gateway.named("echo.twice").map((r) => r.id)).toEqual(["c2", "c3"]);
    // onConnect registered while open runs at once.
    let late = 0;
    made.onConnect(() => late++);
    expect(late).toBe(1);
  });

  it.each<[string, Record<string, unknown>]>([
    ["no nonce", { ts: 1 }],
    ["an empty nonce", { nonce: "", ts: 1 }],
    ["a text time", { nonce: "n", ts: "1" }],
    ["no time", { nonce: "n" }],
  ])("fails the handshake on a challenge with %s", async (_name, challenge) => {
    gateway.challenge = () => challenge;
    const made = client();
    made.start();
    await until(() => logs.some((l) => l.includes("Invalid gateway device challenge")), "the challenge refusal");
    expect(gateway.named("connect")).toEqual([]);
    expect(made.status).not.toBe("open");
  });

  it("stops after five failed reconnections, and a good handshake resets the count", async () => {
    gateway.refuseConnects = 2;
    const made = client();
    const seen = statuses(made);
    made.start();
    await until(() => made.status === "open", "open after two refusals");
    expect(gateway.connections).toBe(3);
    expect(logs.filter((l) => l.startsWith("[openclaw] connect handshake rejected:"))).toHaveLength(2);
    expect(seen.slice(0, 4)).toEqual(["connecting", "error", "reconnecting", "connecting"]);

    // Every later handshake is refused: five more tries after the drop, then none.
    gateway.refuseConnects = 100;
    gateway.closeAll(1012, "restart");
    await until(() => gateway.connections === 3 + 5 && made.status === "error", "five reconnections");
    await new Promise((r) => setTimeout(r, 200));
    expect(gateway.connections).toBe(8);
    expect(made.status).toBe("error");
    await expect(made.call("status")).rejects.toThrow("ws not open");
    await expect(made.call("status")).rejects.toMatchObject({ failure: "down" });
  });

  it("waits 1, 2, 4, 8 and 15 s before the five reconnections", () => {
    expect(RECONNECT_DELAYS_MS).toEqual([1000, 2000, 4000, 8000, 15000]);
  });

  it("closes with 1008 when the device cannot sign", async () => {
    const made = new GatewayClient({
      endpoint: { ws_url: gateway.url, token: gateway.token },
      identity: async () => ({ privateKey: "!", publicKey: "x", id: "y" }),
      openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
      startDelayMs: 1,
      reconnectDelaysMs: [60_000],
      log: (...parts) => logs.push(parts.map(String).join(" ")),
    });
    clients.push(made);
    const seen = statuses(made);
    made.start();
    await until(() => seen.includes("reconnecting"), "the close");
    expect(seen).toEqual(["connecting", "error", "reconnecting"]);
    expect(gateway.named("connect")).toEqual([]);
  });

  it("gives up a handshake that gets no answer", async () => {
    gateway.silent = true;
    const made = client({ handshakeTimeoutMs: 50 });
    made.start();
    await until(() => logs.includes("[openclaw] connect handshake timeout"), "the time-out");
  });
});

describe("calls and events", () => {
  async function opened() {
    const made = client();
    made.start();
    await until(() => made.status === "open", "open");
    return made;
  }

  it("fails calls with the gateway's message, a time-out, a close and an unmount", async () => {
    const made = await opened();
    gateway.on("bad", () => ({ ok: false, message: "no such thing" }));
    gateway.on("bare", () => ({ ok: false, message: "" }));
    gateway.on("silent", () => ({ drop: true }));
    await expect(made.call("bad")).rejects.toThrow("no such thing");
    await expect(made.call("bare")).rejects.toThrow("rpc error");
    await expect(made.call("silent", {}, 30)).rejects.toThrow("rpc timeout: silent");
    // Each failure carries its kind, which the views choose the person's words by.
    await expect(made.call("bad")).rejects.toMatchObject({ failure: "refused" });
    await expect(made.call("silent", {}, 30)).rejects.toMatchObject({ failure: "timeout" });
    const pending = made.call("silent");
    await until(() => gateway.named("silent").length === 3, "the call");
    gateway.closeAll(4001, "kicked");
    await expect(pending).rejects.toThrow("ws closed: 4001 kicked");
    await expect(pending).rejects.toMatchObject({ failure: "down" });
    await until(() => made.status === "open", "open again");
    const last = made.call("silent");
    await until(() => gateway.named("silent").length === 4, "the last call");
    made.close();
    await expect(last).rejects.toThrow("client unmounted");
    expect(made.status).toBe("closed");
  });

  it("gives events to their handlers and the catch-all, past a failing handler", async () => {
    const made = await opened();
    const seen: unknown[] = [];
    made.subscribe("cron", () => {
      throw new Error("boom");
    });
    made.subscribe("cron", (p) => seen.push(["cron", p]));
    made.subscribe("*", (p) => seen.push(["*", p]));
    gateway.event("cron", { id: 1 });
    await until(() => seen.length === 2, "both handlers");
    expect(seen).toEqual([
      ["cron", { id: 1 }],
      ["*", { event: "cron", payload: { id: 1 } }],
    ]);
  });

  it("reloads the configuration on a change and reconnects on a role change", async () => {
    gateway.skills = [
      { skillKey: "ok", name: "Ok" },
      { skillKey: "off", name: "Off", disabled: true },
      { skillKey: "allow", blockedByAllowlist: true },
      { skillKey: "filtered", blockedByAgentFilter: true },
      { skillKey: "model-only", userInvocable: false },
      { skillKey: "ineligible", name: "In", eligible: false },
    ];
    gateway.on("models.list", () => ({ ok: false, message: "down" }));
    const made = client();
    const configs: UserConfig[] = [];
    followUserConfig(made, gateway.token, (c) => configs.push(c));
    made.start();
    await until(() => configs.length === 1, "the first configuration");
    expect(configs[0]).toMatchObject({
      agents: [{ id: "main", name: "Main" }],
      models: [],
      skills: [
        { id: "ok", name: "Ok", enabled: true },
        { id: "off", name: "Off", enabled: false },
        { id: "ineligible", name: "In", enabled: false },
      ],
      loaded: true,
    });
    gateway.agents = [{ id: "main", name: "Main" }, { id: "ops", name: "Ops" }];
    gateway.event("config-changed", { scope: "agents" });
    await until(() => configs.length === 2, "the reload");
    expect(configs[1].agents.map((a) => a.id)).toEqual(["main", "ops"]);
    expect(gateway.connections).toBe(1);
    gateway.event("config-changed", { scope: "role.changed" });
    await until(() => gateway.connects.length === 2 && made.status === "open", "the new connection");
    expect(gateway.connections).toBe(2);
  });
});
