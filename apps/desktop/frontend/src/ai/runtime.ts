// The workspace's native side: the gate that finds or starts the local agent gateway, the
// store actions that install skills and add agents, and the files panel's tree rules.
import { ApiError, describeErrorBody } from "../wire/errors";
import type { GatewayEndpoint } from "./protocol";

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Registers a handler for a native event; the returned function removes it. */
export type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

/** The native start's phase event and the phases it tells, in order. */
export const START_PHASE_EVENT = "openclaw://start-phase";
export const START_PHASES = ["checking", "downloading", "starting"] as const;

/** A gateway that ended while it started and is being started again: which start, of how many, and why. */
export interface StartRetry {
  attempt: number;
  attempts: number;
  reason: string;
  /** The runtime repairs its state (its own doctor) before this start. */
  repairing: boolean;
}

export interface GateView {
  state: string;
  /** The failure as it came (a native rejection with its code beside its words), null while none. */
  error: unknown;
  endpoint: GatewayEndpoint | null;
  /** Set while state is "retrying". */
  retry?: StartRetry | null;
}

function asRetry(payload: unknown): StartRetry | null {
  if (!payload || typeof payload !== "object") return null;
  const { phase, attempt, attempts, reason, repairing } = payload as Record<string, unknown>;
  if (phase !== "retrying" || typeof attempt !== "number" || typeof attempts !== "number") return null;
  return { attempt, attempts, reason: typeof reason === "string" ? reason : "", repairing: repairing === true };
}

export interface GateContext {
  token: string | null;
  coreBase: string;
  enterpriseId: string | null;
}

/** The cloud API base without a trailing "/api/v1". */
export function coreBaseOf(apiBase: string): string {
  return apiBase.replace(/\/+$/, "").replace(/\/api\/v1$/, "");
}

function asEndpoint(value: unknown): GatewayEndpoint | null {
  if (!value || typeof value !== "object") return null;
  const { ws_url, token, version } = value as Record<string, unknown>;
  if (typeof ws_url !== "string" || typeof token !== "string") return null;
  return { ws_url, token, version: typeof version === "string" ? version : null };
}

/**
 * Runs the gate once: status, then the endpoint of a running gateway, or a start. `update`
 * receives every new view; `live` says whether the page is still there (a late answer is dropped).
 */
export class RuntimeGate {
  constructor(
    private readonly invoke: Invoke,
    private readonly context: GateContext,
    private readonly update: (view: GateView) => void,
    private readonly live: () => boolean = () => true,
    private readonly listen: Listen | null = null,
  ) {}

  private view: GateView = { state: "idle", error: null, endpoint: null };

  private set(change: Partial<GateView>): void {
    if (!this.live()) return;
    this.view = { ...this.view, ...change };
    this.update(this.view);
  }

  async check(): Promise<void> {
    if (!this.context.token) return;
    let status: string;
    try {
      const record = (await this.invoke("get_openclaw_status")) as { status?: unknown } | null;
      status = typeof record?.status === "string" ? record.status : String(record?.status ?? "");
    } catch (reason) {
      this.set({ error: reason ?? null });
      return;
    }
    if (!this.live()) return;
    if (status === "running") {
      try {
        const endpoint = asEndpoint(await this.invoke("get_openclaw_endpoint"));
        if (endpoint) this.set({ state: "running", endpoint });
        else this.set({ state: "running" });
      } catch (reason) {
        this.set({ error: reason ?? null });
      }
      return;
    }
    if (status === "idle" || status === "failed") {
      await this.start();
      return;
    }
    this.set({ state: status });
  }

  async start(): Promise<void> {
    if (!this.context.token) return;
    // The start tells what it is doing; until it does, it is checking.
    this.set({ error: null, state: "checking" });
    const stop = this.listen?.(START_PHASE_EVENT, (payload) => {
      const phase = (payload as { phase?: unknown } | null)?.phase;
      if (typeof phase === "string" && (START_PHASES as readonly string[]).includes(phase)) this.set({ state: phase });
      const retry = asRetry(payload);
      if (retry) this.set({ state: "retrying", retry });
    });
    try {
      await this.invoke("start_openclaw_runtime", {
        jwt: this.context.token,
        coreBaseUrl: this.context.coreBase,
        enterpriseId: this.context.enterpriseId ?? null,
      });
      if (!this.live()) return;
      this.set({ state: "running" });
      const endpoint = asEndpoint(await this.invoke("get_openclaw_endpoint"));
      if (endpoint) this.set({ endpoint });
    } catch (reason) {
      this.set({ state: "failed", error: reason ?? null });
    } finally {
      stop?.();
    }
  }
}

export type FailureHint = "manifest" | "connection" | null;

export function failureHint(error: string): FailureHint {
  if (/404|not found|cannot get/i.test(error)) return "manifest";
  if (/econnrefused|connection refused|fetch failed/i.test(error)) return "connection";
  return null;
}

// ---- store -------------------------------------------------------------------------

export interface StoreContext {
  coreBase: string;
  token: string;
  enterpriseId: string | null;
  fetch?: typeof fetch;
}

export function storeBase(coreBase: string): string {
  const base = coreBase.replace(/\/+$/, "");
  return /\/api\/v1$/.test(base) ? base : `${base}/api/v1`;
}

export class StoreClient {
  constructor(private readonly context: StoreContext) {}

  private headers(): Record<string, string> {
    const headers: Record<string, string> = { "Content-Type": "application/json", Authorization: `Bearer ${this.context.token}` };
    if (this.context.enterpriseId) headers["X-Enterprise-Id"] = this.context.enterpriseId;
    return headers;
  }

  private async send<T>(method: string, path: string, body?: unknown): Promise<T> {
    const run = this.context.fetch ?? fetch;
    const response = await run(storeBase(this.context.coreBase) + path, {
      method,
      headers: this.headers(),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) {
      // The status travels with the error, so that the person reads what it means; a GET's
      // message is its status line, a refusal of a change carries the cloud's own words.
      const statusLine = `${method} ${path} → ${response.status}`;
      if (method === "GET") throw new ApiError(response.status, "UNKNOWN", statusLine);
      let reply: unknown = null;
      try {
        reply = await response.json();
      } catch {
        // the status line says enough
      }
      const { code, message, fromCloud } = describeErrorBody(reply, statusLine);
      throw new ApiError(response.status, code, message, fromCloud);
    }
    const text = await response.text();
    return (text ? JSON.parse(text) : null) as T;
  }

  get<T>(path: string): Promise<T> {
    return this.send<T>("GET", path);
  }

  post<T>(path: string, body: unknown = {}): Promise<T> {
    return this.send<T>("POST", path, body);
  }
}

export type InstallOutcome = { kind: "pending" } | { kind: "installed" };

export interface StoreActionDeps {
  store: StoreClient;
  invoke: Invoke;
  jwt: string;
  enterpriseId: string | null;
  dispatch?: (event: string, detail: unknown) => void;
}

const ignore = () => undefined;

export async function installSkill(deps: StoreActionDeps, slug: string): Promise<InstallOutcome> {
  const reply = await deps.store.post<{ status?: unknown } | null>(`/market/openclaw/store/skills/${encodeURIComponent(slug)}/install`);
  if (reply?.status === "pending") return { kind: "pending" };
  await deps.invoke("install_openclaw_skill", { slug, jwt: deps.jwt, enterpriseId: deps.enterpriseId });
  await deps.invoke("resync_openclaw_agents", { jwt: deps.jwt, enterpriseId: deps.enterpriseId }).catch(ignore);
  deps.dispatch?.("openclaw:skill-installed", { slug });
  return { kind: "installed" };
}

export async function uninstallSkill(deps: StoreActionDeps, slug: string): Promise<void> {
  await deps.store.post(`/market/openclaw/store/skills/${encodeURIComponent(slug)}/uninstall`);
  await deps.invoke("uninstall_openclaw_skill", { slug }).catch(ignore);
}

export async function addAgent(deps: StoreActionDeps, listingId: string, open: boolean): Promise<{ agentId: string | null; name: string | null }> {
  const reply = await deps.store.post<{ agentId?: unknown; id?: unknown; name?: unknown } | null>("/market/openclaw/agents/install", { listingId });
  await deps.invoke("resync_openclaw_agents", { jwt: deps.jwt, enterpriseId: deps.enterpriseId }).catch(ignore);
  const agentId = typeof reply?.agentId === "string" ? reply.agentId : typeof reply?.id === "string" ? reply.id : null;
  const name = typeof reply?.name === "string" ? reply.name : null;
  if (open) deps.dispatch?.("openclaw:agent-added", { agentId, name });
  return { agentId, name };
}

export async function connectConnector(deps: StoreActionDeps, platformId: string): Promise<"connected" | "comingSoon"> {
  const reply = await deps.store.post<{ skillSlug?: unknown } | null>(`/market/openclaw/store/connectors/${encodeURIComponent(platformId)}/connect`);
  const slug = typeof reply?.skillSlug === "string" && reply.skillSlug ? reply.skillSlug : null;
  if (!slug) return "comingSoon";
  await deps.store.post(`/market/openclaw/store/skills/${encodeURIComponent(slug)}/install`).catch(ignore);
  await deps.invoke("install_openclaw_skill", { slug, jwt: deps.jwt, enterpriseId: deps.enterpriseId }).catch(ignore);
  return "connected";
}

export interface Listing {
  /** What the action is called with: the agent's listing id, or the connector's platform id. */
  id: string;
  name: string;
  description: string;
}

/** The organisation's market agents or connectors, from a list answer of either shape. */
export function listingsOf(payload: unknown, idFields: string[]): Listing[] {
  const holder = payload as { items?: unknown; data?: unknown; list?: unknown } | null;
  const list = Array.isArray(payload) ? payload : (holder?.items ?? holder?.data ?? holder?.list);
  if (!Array.isArray(list)) return [];
  return list.flatMap((row: Record<string, unknown> | null) => {
    if (!row || typeof row !== "object") return [];
    const id = idFields.map((f) => row[f]).find((v): v is string => typeof v === "string" && v !== "");
    if (!id) return [];
    const text = (v: unknown) => (typeof v === "string" ? v : "");
    return [{ id, name: text(row.name) || text(row.title) || id, description: text(row.description) || text(row.summary) }];
  });
}

export const AGENT_LISTING_ID = ["listingId", "id"];
export const CONNECTOR_ID = ["platformId", "id", "platform"];

// ---- files panel --------------------------------------------------------------------

export const FILES_ROOT_KEY = "openclaw.sidebar.filesRoot";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile?: boolean;
  isSymlink?: boolean;
}

export interface TreeEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export function childPath(parent: string, name: string): string {
  return parent.endsWith("/") ? parent + name : `${parent}/${name}`;
}

const collator = typeof Intl !== "undefined" ? new Intl.Collator(undefined, { numeric: false }) : null;

/** A directory's children as the tree shows them: no dot-names, directories first, each group by name. */
export function treeChildren(parent: string, entries: DirEntry[]): TreeEntry[] {
  const compare = (a: TreeEntry, b: TreeEntry) => (collator ? collator.compare(a.name, b.name) : a.name.localeCompare(b.name));
  const shown = entries
    .filter((e) => typeof e?.name === "string" && e.name !== "" && !e.name.startsWith("."))
    .map((e) => ({ name: e.name, path: childPath(parent, e.name), isDirectory: e.isDirectory === true }));
  return [...shown.filter((e) => e.isDirectory).sort(compare), ...shown.filter((e) => !e.isDirectory).sort(compare)];
}

/** The path as shown: the home directory becomes "~". */
export function displayPath(path: string, home: string | null): string {
  if (!home || home === "/") return path;
  const base = home.replace(/\/+$/, "");
  if (path === base) return "~";
  if (path.startsWith(base + "/")) return "~" + path.slice(base.length);
  return path;
}
