// The workspace's link to the local agent gateway: one WebSocket, the signed handshake,
// request/response matching, event fan-out and a bounded reconnection.
import type { DeviceIdentity } from "./identity";
import { connectParams, INVALID_CHALLENGE, parseChallenge, type ClientEnvironment, type GatewayEndpoint } from "./protocol";

export type GatewayStatus = "closed" | "connecting" | "open" | "reconnecting" | "error";

/** The part of the browser's WebSocket the client uses. */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

const OPEN = 1;
const CONNECTING = 0;

/** Waits before the first to fifth reconnection since the last good handshake. */
export const RECONNECT_DELAYS_MS = [1000, 2000, 4000, 8000, 15000] as const;
export const MAX_RECONNECTS = RECONNECT_DELAYS_MS.length;

export interface GatewayClientOptions {
  endpoint: GatewayEndpoint;
  identity: () => Promise<DeviceIdentity>;
  openSocket?: (url: string) => SocketLike;
  environment?: () => ClientEnvironment;
  /** Waits; tests shorten them. */
  startDelayMs?: number;
  handshakeTimeoutMs?: number;
  reconnectDelaysMs?: readonly number[];
  defaultCallTimeoutMs?: number;
  log?: (...parts: unknown[]) => void;
}

export type EventHandler = (payload: unknown) => void;

/**
 * Why a call failed: the gateway was not reachable or went away ("down"), did not answer in
 * time ("timeout"), or answered with a refusal of its own ("refused"). The message stays
 * the protocol's text; the kind is what the views choose the person's words by.
 */
export type GatewayFailure = "down" | "timeout" | "refused";

export class GatewayCallError extends Error {
  constructor(
    readonly failure: GatewayFailure,
    message: string,
  ) {
    super(message);
    this.name = "GatewayCallError";
  }
}

/** What the gateway said it offers when the handshake succeeded (null: it did not say). */
export interface GatewayFeatures {
  methods: string[] | null;
  events: string[] | null;
}

function featuresOf(payload: unknown): GatewayFeatures {
  const features = (payload as { features?: { methods?: unknown; events?: unknown } } | null)?.features;
  const names = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : null);
  return { methods: names(features?.methods), events: names(features?.events) };
}

interface Pending {
  method: string;
  resolve: (value: unknown) => void;
  reject: (reason: Error) => void;
  timer: ReturnType<typeof setTimeout> | null;
}

export class GatewayClient {
  private socket: SocketLike | null = null;
  private state: GatewayStatus = "closed";
  private nextId = 0;
  private readonly pending = new Map<string, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private readonly connectListeners = new Set<() => void>();
  private readonly statusListeners = new Set<(status: GatewayStatus) => void>();
  private reconnects = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private handshakeTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  /** Sockets opened so far; a test reads how many connections were tried. */
  connections = 0;
  private offered: GatewayFeatures = { methods: null, events: null };

  constructor(private readonly options: GatewayClientOptions) {}

  get status(): GatewayStatus {
    return this.state;
  }

  /** The methods and events of the last successful handshake. */
  get features(): GatewayFeatures {
    return this.offered;
  }

  /** Connects shortly after the endpoint became known. */
  start(): void {
    if (this.stopped || this.timer || this.socket) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, this.options.startDelayMs ?? 50);
  }

  onStatus(listener: (status: GatewayStatus) => void): () => void {
    this.statusListeners.add(listener);
    return () => this.statusListeners.delete(listener);
  }

  /** Runs at once when open, and again on every later open. */
  onConnect(callback: () => void): () => void {
    this.connectListeners.add(callback);
    if (this.state === "open") this.safely(callback);
    return () => this.connectListeners.delete(callback);
  }

  subscribe(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  call<T = unknown>(method: string, params: Record<string, unknown> = {}, timeoutMs?: number): Promise<T> {
    if (this.state !== "open" || !this.socket || this.socket.readyState !== OPEN) return Promise.reject(new GatewayCallError("down", "ws not open"));
    return this.request<T>(method, params, timeoutMs ?? this.options.defaultCallTimeoutMs ?? 60_000);
  }

  /** Drops the socket with a code and reason; the usual reconnection follows. */
  drop(code: number, reason: string): void {
    this.socket?.close(code, reason);
  }

  /** Leaving the page: no more reconnections, the socket closes, pending calls fail. */
  close(): void {
    this.stopped = true;
    this.clearTimers();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      if (socket.readyState === CONNECTING) socket.onopen = () => socket.close(1000, "client unmounted");
      else socket.close(1000, "client unmounted");
    }
    this.failPending("client unmounted");
    this.setStatus("closed");
  }

  private log(...parts: unknown[]): void {
    (this.options.log ?? console.warn)(...parts);
  }

  private safely(run: () => void): void {
    try {
      run();
    } catch (error) {
      this.log("[openclaw] handler failed:", error);
    }
  }

  private setStatus(status: GatewayStatus): void {
    if (this.state === status) return;
    this.state = status;
    for (const listener of [...this.statusListeners]) this.safely(() => listener(status));
  }

  private clearTimers(): void {
    if (this.timer) clearTimeout(this.timer);
    if (this.handshakeTimer) clearTimeout(this.handshakeTimer);
    this.timer = null;
    this.handshakeTimer = null;
  }

  private connect(): void {
    if (this.stopped) return;
    this.setStatus("connecting");
    const open = this.options.openSocket ?? ((url: string) => new WebSocket(url) as unknown as SocketLike);
    let socket: SocketLike;
    try {
      socket = open(this.options.endpoint.ws_url);
    } catch (error) {
      this.log("[openclaw] socket failed:", error);
      this.setStatus("error");
      this.afterClose();
      return;
    }
    this.connections += 1;
    this.socket = socket;
    let handshaking = false;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      // The challenge and the answer to "connect" must both come within the limit.
      const timeout = this.options.handshakeTimeoutMs ?? 10_000;
      this.handshakeTimer = setTimeout(() => {
        this.handshakeTimer = null;
        this.log("[openclaw] connect handshake timeout");
        this.handshakeFailed(socket, null);
      }, timeout);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      const frame = parseFrame(event.data);
      if (!frame) return;
      if (frame.type === "res") {
        this.settle(frame);
      } else if (frame.type === "event") {
        if (frame.event === "connect.challenge" && !handshaking && this.state === "connecting") {
          handshaking = true;
          void this.handshake(socket, frame.payload);
        }
        this.dispatch(frame.event, frame.payload);
      }
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.handshakeTimer) clearTimeout(this.handshakeTimer);
      this.handshakeTimer = null;
      const code = event?.code ?? 1006;
      const reason = event?.reason ?? "";
      this.setStatus(this.state === "error" || code >= 4000 || code === 1008 ? "error" : "closed");
      this.failPending(`ws closed: ${code} ${reason}`);
      this.afterClose();
    };
    socket.onerror = () => {
      // The close that follows carries the outcome.
    };
  }

  private async handshake(socket: SocketLike, payload: unknown): Promise<void> {
    const challenge = parseChallenge(payload);
    if (!challenge) {
      this.handshakeFailed(socket, INVALID_CHALLENGE);
      return;
    }
    let params;
    try {
      params = await connectParams(this.options.endpoint, await this.options.identity(), challenge, this.options.environment?.() ?? {});
    } catch (error) {
      this.log("[openclaw] device signature failed:", error);
      socket.close(1008, "device handshake failed");
      return;
    }
    if (this.socket !== socket || this.stopped) return;
    this.request("connect", params as unknown as Record<string, unknown>, null).then(
      (hello) => {
        if (this.socket !== socket || this.state !== "connecting") return;
        this.offered = featuresOf(hello);
        if (this.handshakeTimer) clearTimeout(this.handshakeTimer);
        this.handshakeTimer = null;
        this.reconnects = 0;
        this.setStatus("open");
        for (const listener of [...this.connectListeners]) this.safely(listener);
      },
      (error: Error) => {
        if (this.socket !== socket) return;
        this.log("[openclaw] connect handshake rejected:", error.message);
        this.handshakeFailed(socket, null);
      },
    );
  }

  private handshakeFailed(socket: SocketLike, text: string | null): void {
    if (this.handshakeTimer) clearTimeout(this.handshakeTimer);
    this.handshakeTimer = null;
    if (text) this.log("[openclaw] handshake failed:", text);
    this.setStatus("error");
    socket.close(1000, text ?? "handshake failed");
  }

  private afterClose(): void {
    if (this.stopped) return;
    if (this.reconnects >= MAX_RECONNECTS) return;
    const delays = this.options.reconnectDelaysMs ?? RECONNECT_DELAYS_MS;
    const wait = delays[Math.min(this.reconnects, delays.length - 1)];
    this.reconnects += 1;
    this.setStatus("reconnecting");
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, wait);
  }

  private request<T>(method: string, params: Record<string, unknown>, timeoutMs: number | null): Promise<T> {
    const socket = this.socket;
    if (!socket) return Promise.reject(new GatewayCallError("down", "ws not open"));
    const id = `c${++this.nextId}`;
    return new Promise<T>((resolve, reject) => {
      const entry: Pending = { method, resolve: resolve as (v: unknown) => void, reject, timer: null };
      if (timeoutMs !== null) {
        entry.timer = setTimeout(() => {
          this.pending.delete(id);
          reject(new GatewayCallError("timeout", `rpc timeout: ${method}`));
        }, timeoutMs);
      }
      this.pending.set(id, entry);
      try {
        socket.send(JSON.stringify({ type: "req", id, method, params }));
      } catch (error) {
        this.pending.delete(id);
        if (entry.timer) clearTimeout(entry.timer);
        reject(new GatewayCallError("down", error instanceof Error ? error.message : String(error)));
      }
    });
  }

  private settle(frame: ResponseFrame): void {
    const entry = this.pending.get(frame.id);
    if (!entry) return;
    this.pending.delete(frame.id);
    if (entry.timer) clearTimeout(entry.timer);
    if (frame.ok) entry.resolve(frame.payload);
    else entry.reject(new GatewayCallError("refused", frame.error?.message || "rpc error"));
  }

  private failPending(text: string): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      if (entry.timer) clearTimeout(entry.timer);
      entry.reject(new GatewayCallError("down", text));
    }
  }

  private dispatch(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) this.safely(() => handler(payload));
    for (const handler of [...(this.handlers.get("*") ?? [])]) this.safely(() => handler({ event, payload }));
  }
}

interface ResponseFrame {
  type: "res";
  id: string;
  ok: boolean;
  payload?: unknown;
  error?: { message?: string };
}
interface EventFrame {
  type: "event";
  event: string;
  payload?: unknown;
}

function parseFrame(data: unknown): ResponseFrame | EventFrame | null {
  if (typeof data !== "string") return null;
  try {
    const frame = JSON.parse(data) as { type?: unknown; id?: unknown; event?: unknown };
    if (frame?.type === "res" && typeof frame.id === "string") return frame as ResponseFrame;
    if (frame?.type === "event" && typeof frame.event === "string") return frame as EventFrame;
    return null;
  } catch {
    return null;
  }
}
