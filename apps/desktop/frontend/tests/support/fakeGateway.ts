// A stand-in for the local agent gateway on loopback: it sends the connect challenge,
// checks the connect request's device signature with Node's own Ed25519 (not the page's
// signer), answers methods from a table and pushes events. Tests drive and read it.
import { createHash, createPublicKey, verify } from "node:crypto";
import { WebSocketServer, type WebSocket } from "ws";

export interface Frame {
  type: string;
  id?: string;
  method?: string;
  params?: Record<string, unknown>;
}

export type MethodAnswer = { ok: true; payload?: unknown } | { ok: false; message: string } | { drop: true };
export type MethodHandler = (params: Record<string, unknown>, gateway: FakeGateway, socket: WebSocket) => MethodAnswer | Promise<MethodAnswer>;

export interface ConnectCheck {
  ok: boolean;
  reason?: string;
  deviceId?: string;
}

const SCOPES = "operator.read,operator.write,operator.admin,operator.approvals,operator.pairing,operator.talk-secrets";

function b64urlToBuffer(text: string): Buffer {
  return Buffer.from(text, "base64url");
}

/** The connect request checked as the gateway checks it; the reason names the first mismatch. */
export function checkConnect(params: Record<string, unknown>, token: string, nonce: string, ts: number): ConnectCheck {
  const device = params.device as Record<string, unknown> | undefined;
  const client = params.client as Record<string, unknown> | undefined;
  const auth = params.auth as Record<string, unknown> | undefined;
  if (!device || !client || !auth) return { ok: false, reason: "missing device, client or auth" };
  // The gateway refuses what its schema does not name.
  const known = ["minProtocol", "maxProtocol", "client", "role", "scopes", "caps", "auth", "userAgent", "locale", "device"];
  const unknown = Object.keys(params).filter((key) => !known.includes(key));
  if (unknown.length > 0) return { ok: false, reason: `unexpected property '${unknown[0]}'` };
  if (params.minProtocol !== 3 || params.maxProtocol !== 4) return { ok: false, reason: "protocol range" };
  if (params.role !== "operator" || (params.scopes as string[] | undefined)?.join(",") !== SCOPES) return { ok: false, reason: "role or scopes" };
  if (JSON.stringify(params.caps) !== JSON.stringify(["tool-events"])) return { ok: false, reason: "caps" };
  if (client.id !== "openclaw-control-ui" || client.mode !== "ui" || client.displayName !== "Vorlix") return { ok: false, reason: "client" };
  if (auth.token !== token) return { ok: false, reason: "token" };
  if (device.nonce !== nonce || device.signedAt !== ts) return { ok: false, reason: "nonce or time" };
  const publicKey = b64urlToBuffer(String(device.publicKey));
  if (publicKey.length !== 32) return { ok: false, reason: "public key" };
  if (createHash("sha256").update(publicKey).digest("hex") !== device.id) return { ok: false, reason: "device id" };
  const text = ["v2", device.id, client.id, client.mode, params.role, SCOPES, String(ts), token, nonce].join("|");
  const key = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: String(device.publicKey) }, format: "jwk" });
  const signature = b64urlToBuffer(String(device.signature));
  if (!verify(null, Buffer.from(text, "utf8"), key, signature)) return { ok: false, reason: "signature" };
  return { ok: true, deviceId: String(device.id) };
}

export class FakeGateway {
  readonly token: string;
  private server!: WebSocketServer;
  port = 0;
  sockets = new Set<WebSocket>();
  /** Every request frame, in order, with the socket number it came on. */
  requests: (Frame & { connection: number })[] = [];
  connects: ConnectCheck[] = [];
  connections = 0;
  handlers = new Map<string, MethodHandler>();
  /** What the next challenges look like; tests change it. */
  challenge: (n: number) => Record<string, unknown> = (n) => ({ nonce: `nonce-${n}`, ts: 1_700_000_000_000 + n });
  /** Refuse the next `refuseConnects` handshakes even when signed well. */
  refuseConnects = 0;
  /** Keep quiet after the socket opens (no challenge). */
  silent = false;
  /**
   * Answer a device-less connect of a "probe" client that carries the token, as the gateway
   * answers the native core's health check; such connects are counted in `probes`.
   */
  acceptsTokenProbes = false;
  probes = 0;

  constructor(token = "gw-token-1") {
    this.token = token;
    this.defaults();
  }

  async start(): Promise<void> {
    this.server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise<void>((resolve) => this.server.once("listening", () => resolve()));
    this.port = (this.server.address() as { port: number }).port;
    this.server.on("connection", (socket) => this.accept(socket));
  }

  get url(): string {
    return `ws://127.0.0.1:${this.port}`;
  }

  async stop(): Promise<void> {
    for (const socket of this.sockets) socket.terminate();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  on(method: string, handler: MethodHandler): void {
    this.handlers.set(method, handler);
  }

  named(method: string): (Frame & { connection: number })[] {
    return this.requests.filter((r) => r.method === method);
  }

  event(event: string, payload: unknown): void {
    for (const socket of this.authed) socket.send(JSON.stringify({ type: "event", event, payload }));
  }

  /** Closes every open connection with a code and reason. */
  closeAll(code = 1012, reason = "restart"): void {
    for (const socket of this.sockets) socket.close(code, reason);
  }

  private authed = new Set<WebSocket>();

  private acceptsTokenProbe(params: Record<string, unknown>): boolean {
    const client = params.client as Record<string, unknown> | undefined;
    const auth = params.auth as Record<string, unknown> | undefined;
    return this.acceptsTokenProbes && client?.mode === "probe" && params.device === undefined && auth?.token === this.token;
  }

  private accept(socket: WebSocket): void {
    const number = ++this.connections;
    this.sockets.add(socket);
    socket.on("close", () => {
      this.sockets.delete(socket);
      this.authed.delete(socket);
    });
    if (this.silent) return;
    const challenge = this.challenge(number);
    socket.send(JSON.stringify({ type: "event", event: "connect.challenge", payload: challenge }));
    socket.on("message", async (data) => {
      let frame: Frame;
      try {
        frame = JSON.parse(String(data)) as Frame;
      } catch {
        return;
      }
      if (frame.type !== "req" || typeof frame.id !== "string") return;
      this.requests.push({ ...frame, connection: number });
      if (frame.method === "connect" && this.acceptsTokenProbe(frame.params ?? {})) {
        this.probes += 1;
        socket.send(JSON.stringify({ type: "res", id: frame.id, ok: true, payload: { type: "hello-ok", protocol: 3 } }));
        return;
      }
      if (frame.method === "connect") {
        const check = checkConnect(frame.params ?? {}, this.token, String(challenge.nonce), Number(challenge.ts));
        this.connects.push(check);
        if (!check.ok || this.refuseConnects > 0) {
          if (check.ok) this.refuseConnects -= 1;
          socket.send(JSON.stringify({ type: "res", id: frame.id, ok: false, error: { message: check.reason ?? "refused" } }));
          socket.close(1008, "connect refused");
          return;
        }
        this.authed.add(socket);
        socket.send(JSON.stringify({ type: "res", id: frame.id, ok: true, payload: { type: "hello-ok", protocol: 4 } }));
        return;
      }
      if (!this.authed.has(socket)) {
        socket.send(JSON.stringify({ type: "res", id: frame.id, ok: false, error: { message: "not connected" } }));
        return;
      }
      const handler = this.handlers.get(frame.method ?? "");
      const answer: MethodAnswer = handler ? await handler(frame.params ?? {}, this, socket) : { ok: true, payload: {} };
      if ("drop" in answer) return;
      if (answer.ok) socket.send(JSON.stringify({ type: "res", id: frame.id, ok: true, payload: answer.payload ?? {} }));
      else socket.send(JSON.stringify({ type: "res", id: frame.id, ok: false, error: { message: answer.message } }));
    });
  }

  agents = [{ id: "main", name: "Main" }];
  models = [{ id: "model-a", name: "Model A" }];
  skills: unknown[] = [];
  sessions: { key: string; label?: string; updatedAt?: number }[] = [];
  uploads: { filename: string; mime: string; size: number; bytes: number }[] = [];
  quota = { dailyTokenUsed: 0, dailyTokenLimit: 0, perUserDailyUsed: 0, perUserDailyLimit: 0, resetAt: null as string | null };
  /** Replies streamed for every "chat.send": the assistant echoes the message. */
  echo = true;
  /** Pending approvals by kind; deciding one removes it and records the decision. */
  approvals: { exec: Record<string, unknown>[]; plugin: Record<string, unknown>[] } = { exec: [], plugin: [] };
  decisions: { kind: string; id: string; decision: string }[] = [];
  jobs: Record<string, unknown>[] = [];
  runs = new Map<string, Record<string, unknown>[]>();
  /** "sessions.usage" answers by the group asked for. */
  usage: { totals: Record<string, number>; groups: Record<string, unknown[]> } = { totals: { totalTokens: 0, totalCost: 0 }, groups: {} };
  series: Record<string, unknown[]> = { day: [], hour: [] };
  logs: unknown[] = [];
  config: Record<string, unknown> = {};
  schema: Record<string, unknown> = { type: "object", properties: {} };
  configHash = 1;

  private defaults(): void {
    this.on("agents.list", () => ({ ok: true, payload: { agents: this.agents } }));
    this.on("models.list", () => ({ ok: true, payload: { models: this.models } }));
    this.on("skills.status", () => ({ ok: true, payload: { skills: this.skills } }));
    this.on("sessions.list", () => ({ ok: true, payload: { sessions: this.sessions } }));
    this.on("chat.history", () => ({ ok: true, payload: { messages: [] } }));
    this.on("chat.message-edits.list", () => ({ ok: true, payload: { edits: [] } }));
    this.on("commands.list", () => ({ ok: true, payload: { commands: [] } }));
    this.on("quota.me", () => ({ ok: true, payload: this.quota }));
    this.on("sessions.patch", () => ({ ok: true, payload: {} }));
    this.on("attachments.upload", (params) => {
      const bytes = Buffer.from(String(params.base64 ?? ""), "base64").length;
      this.uploads.push({ filename: String(params.filename), mime: String(params.mime), size: Number(params.size), bytes });
      return { ok: true, payload: { token: `upload-${this.uploads.length}` } };
    });
    for (const kind of ["exec", "plugin"] as const) {
      this.on(`${kind}-approval.pending`, () => ({ ok: true, payload: { approvals: this.approvals[kind] } }));
      this.on(`${kind}-approval.decide`, (params) => {
        const index = this.approvals[kind].findIndex((a) => a.id === params.id);
        if (index < 0) return { ok: false, message: "unknown or expired approval id" };
        this.approvals[kind].splice(index, 1);
        this.decisions.push({ kind, id: String(params.id), decision: String(params.decision) });
        this.event(`${kind}.approval.resolved`, { id: params.id, decision: params.decision });
        return { ok: true, payload: { ok: true } };
      });
    }
    this.on("cron.list", () => ({ ok: true, payload: { jobs: this.jobs } }));
    this.on("cron.add", (params) => {
      if (typeof params.name !== "string" || !params.name) return { ok: false, message: "invalid cron.add params: must have required property 'name'" };
      const job = { id: `job-${this.jobs.length + 1}`, enabled: true, ...params, state: { nextRunAtMs: Date.UTC(2030, 0, 1, 9) } };
      this.jobs.push(job);
      this.event("cron", { action: "added", jobId: job.id });
      return { ok: true, payload: job };
    });
    this.on("cron.update", (params) => {
      const job = this.jobs.find((j) => j.id === params.id);
      if (!job) return { ok: false, message: `Automation not found: ${String(params.id)}` };
      Object.assign(job, params.patch as Record<string, unknown>);
      this.event("cron", { action: "updated", jobId: job.id });
      return { ok: true, payload: job };
    });
    this.on("cron.remove", (params) => {
      const before = this.jobs.length;
      this.jobs = this.jobs.filter((j) => j.id !== params.id);
      if (this.jobs.length === before) return { ok: false, message: `Automation not found: ${String(params.id)}` };
      this.event("cron", { action: "removed", jobId: params.id });
      return { ok: true, payload: { ok: true, removed: true } };
    });
    this.on("cron.run", (params) => {
      const id = String(params.id);
      const list = this.runs.get(id) ?? [];
      list.push({ runId: `manual-${list.length + 1}`, status: "ok", runAtMs: Date.UTC(2030, 0, 1, 9), durationMs: 1200, summary: "done" });
      this.runs.set(id, list);
      this.event("cron", { action: "finished", jobId: id });
      return { ok: true, payload: { ok: true, enqueued: true } };
    });
    this.on("cron.runs", (params) => ({ ok: true, payload: { entries: this.runs.get(String(params.jobId)) ?? [] } }));
    this.on("sessions.usage", (params) => ({ ok: true, payload: { totals: this.usage.totals, groups: this.usage.groups[String(params.groupBy)] ?? [] } }));
    this.on("sessions.usage.timeseries", (params) => ({ ok: true, payload: { points: this.series[String(params.granularity)] ?? [] } }));
    this.on("sessions.usage.logs", () => ({ ok: true, payload: { logs: this.logs } }));
    this.on("status", () => ({ ok: true, payload: { runtimeVersion: "2026.9.6" } }));
    this.on("health", () => ({ ok: true, payload: { ok: true } }));
    this.on("config.get", () => ({ ok: true, payload: { config: this.config, hash: `h${this.configHash}` } }));
    this.on("config.schema", () => ({ ok: true, payload: { schema: this.schema } }));
    this.on("config.set", (params) => {
      if (!params.config || typeof params.config !== "object") return { ok: false, message: "invalid config.set params" };
      this.config = params.config as Record<string, unknown>;
      this.configHash += 1;
      this.event("config-changed", { scope: "config" });
      return { ok: true, payload: { ok: true } };
    });
    this.on("chat.send", (params, gateway, socket) => {
      const runId = `run-${gateway.named("chat.send").length}`;
      if (this.echo) {
        const sessionKey = params.sessionKey;
        const text = `echo: ${String(params.message)}`;
        setTimeout(() => {
          socket.send(JSON.stringify({ type: "event", event: "chat", payload: { sessionKey, runId, seq: 1, state: "delta", message: { content: text } } }));
          socket.send(JSON.stringify({ type: "event", event: "chat", payload: { sessionKey, runId, seq: 2, state: "final", message: { content: text } } }));
        }, 5);
      }
      return { ok: true, payload: { runId } };
    });
  }
}
