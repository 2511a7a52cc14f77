// Cloud machine creation: the selection, the body sent for a quote and a purchase, the
// network check, the pending submission that makes a purchase idempotent, and the
// progress view of a creation operation.
import { ApiError } from "../wire/errors";
import { emptySelection, selectionForCredential, type MachineSelection } from "./machineSelection";

export type Provider = "rainyun" | "aliyun" | "tencent";

export const PROVIDERS: { value: Provider; label: string }[] = [
  { value: "rainyun", label: "雨云" },
  { value: "aliyun", label: "阿里云" },
  { value: "tencent", label: "腾讯云" },
];

export const IP_FLAGS: { value: string; label: string }[] = [
  { value: "", label: "普通公网 IPv4" },
  { value: "sz_txip", label: "腾讯多线 BGP IP" },
  { value: "nb_bgpip", label: "宁波 BGP IP" },
  { value: "sy_bgpip", label: "十堰 BGP IP" },
  { value: "sx_bgpip", label: "绍兴 BGP IP" },
  { value: "wz_bgpddosip", label: "温州 BGP 高防 IP" },
  { value: "home_ip", label: "住宅 IP" },
  { value: "native", label: "原生 IP" },
  { value: "sz_ddosip", label: "深圳防御 IP" },
  { value: "us_ddosip", label: "美国防御 IP" },
  { value: "hk_ddosip", label: "香港防御 IP" },
  { value: "jp_ddosip", label: "日本防御 IP" },
  { value: "nb_ddosip", label: "宁波防御 IP" },
];

export const ipFlagLabel = (flag: string): string => IP_FLAGS.find((f) => f.value === flag)?.label ?? flag;

export interface CreateRequest extends MachineSelection {
  autoRenew: boolean;
  systemDiskGiB: number;
  ipFlags: string;
  ipCount: number;
  bandwidthBilling: "traffic" | "bandwidth";
  bandwidthMbps: number;
  existingNetwork?: unknown;
}

export function defaultRequest(): CreateRequest {
  return {
    ...emptySelection(),
    autoRenew: false,
    systemDiskGiB: 40,
    ipFlags: "",
    ipCount: 1,
    bandwidthBilling: "traffic",
    bandwidthMbps: 10,
  };
}

export interface Credential {
  id: string;
  provider: string;
  name?: string;
  status?: string;
  active?: boolean;
  [key: string]: unknown;
}

export const isActiveCredential = (c: Credential): boolean =>
  c.active !== undefined ? c.active === true : c.status === undefined || c.status === "active";

/** Credentials the current dialog offers: active ones of its three providers. */
export function offeredCredentials(list: Credential[]): Credential[] {
  return list.filter((c) => PROVIDERS.some((p) => p.value === c.provider) && isActiveCredential(c));
}

/** Choosing a credential starts over from the defaults with that credential. */
export function requestForCredential(credential: Credential): CreateRequest {
  return {
    ...defaultRequest(),
    ...selectionForCredential(credential),
    bandwidthBilling: "bandwidth",
    billingType: credential.provider === "rainyun" ? "prepaid" : "postpaid",
  };
}

export function requestBody(request: CreateRequest): Record<string, unknown> {
  const prepaid = request.billingType === "prepaid";
  const body: Record<string, unknown> = {};
  if (request.existingNetwork !== undefined && request.existingNetwork !== null) body.existingNetwork = request.existingNetwork;
  body.credentialId = request.credentialId;
  body.region = request.region;
  if (request.zone) body.zone = request.zone;
  body.instanceType = request.instanceType;
  body.billingType = request.billingType;
  if (prepaid) body.periodMonths = request.periodMonths;
  body.autoRenew = prepaid && request.autoRenew;
  body.systemDiskGiB = request.systemDiskGiB;
  body.network =
    request.provider === "rainyun"
      ? { kind: "rainyun", ipType: "IPv4", ipFlags: request.ipFlags, ipCount: request.ipCount }
      : { kind: "eip", ipCount: 1, billing: request.bandwidthBilling, bandwidthMbps: request.bandwidthMbps };
  return body;
}

export interface Capabilities {
  systemDiskMin?: number;
  ipTypes?: string[];
  maxIpCount?: number;
  networkNotice?: string;
  purchaseBlockedReason?: string;
}

/** What a freshly loaded machine type's capabilities do to the selection. */
export function applyCapabilities(request: CreateRequest, caps: Capabilities): CreateRequest {
  const types = caps.ipTypes ?? [];
  let ipFlags = request.ipFlags;
  if (!types.includes(ipFlags)) ipFlags = caps.networkNotice ? "" : (types[0] ?? "");
  const next: CreateRequest = { ...request, ipFlags };
  if (typeof caps.systemDiskMin === "number") next.systemDiskGiB = caps.systemDiskMin;
  if (typeof caps.maxIpCount === "number") next.ipCount = Math.min(next.ipCount, caps.maxIpCount);
  return next;
}

export const NETWORK_LOADING = "正在加载公网配置";
export const NETWORK_TYPE_UNSUPPORTED = "请选择该线路支持的公网 IP 类型";
export const ipCountRange = (max: number) => `公网 IP 数量须为 1–${max}`;

/** Why the network selection cannot be quoted, or null when it can. */
export function networkProblem(request: CreateRequest, caps: Capabilities | null): string | null {
  if (request.provider !== "rainyun") return null;
  if (!caps) return NETWORK_LOADING;
  if (caps.purchaseBlockedReason) return caps.purchaseBlockedReason;
  if (!(caps.ipTypes ?? []).includes(request.ipFlags)) return caps.networkNotice || NETWORK_TYPE_UNSUPPORTED;
  const max = caps.maxIpCount ?? 1;
  if (!Number.isInteger(request.ipCount) || request.ipCount < 1 || request.ipCount > max) return ipCountRange(max);
  return null;
}

// --- pending submission ---------------------------------------------------------------

export interface PendingSubmission {
  quoteId: string;
  requestId: string;
  name: string;
}

export const PENDING_PREFIX = "vorlix:vm-pending:";
export const pendingKey = (userKey: string, orgId: string) => `${PENDING_PREFIX}${userKey}:${orgId}`;

/** A stored value without all three strings counts as absent. */
export function parsePending(raw: string | null): PendingSubmission | null {
  if (!raw) return null;
  try {
    const value = JSON.parse(raw) as Record<string, unknown>;
    if (typeof value?.quoteId !== "string" || typeof value.requestId !== "string" || typeof value.name !== "string") return null;
    return { quoteId: value.quoteId, requestId: value.requestId, name: value.name };
  } catch {
    return null;
  }
}

/** Refusals after which the stored submission is given up and a new quote is needed. */
export const clearsPending = (error: unknown): boolean => error instanceof ApiError && [400, 404, 409].includes(error.status);

export function newRequestId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export interface PendingStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export type PurchaseOutcome = { ok: true; reply: Record<string, unknown> } | { ok: false; error: unknown; cleared: boolean };

/**
 * Sends the purchase at most once per request id: the submission is stored before it is
 * sent and reused until the cloud accepted it or refused it for good; presses while one
 * is on its way share it.
 */
export class Purchaser {
  private inFlight: Promise<PurchaseOutcome> | null = null;

  constructor(
    private readonly store: PendingStore,
    private readonly key: string,
    private readonly post: (submission: PendingSubmission) => Promise<unknown>,
  ) {}

  pending(): PendingSubmission | null {
    return parsePending(this.store.get(this.key));
  }

  get busy(): boolean {
    return this.inFlight !== null;
  }

  submit(fresh: PendingSubmission | null): Promise<PurchaseOutcome> {
    if (this.inFlight) return this.inFlight;
    const submission = this.pending() ?? fresh;
    if (!submission) return Promise.resolve({ ok: false, error: new Error("no quote"), cleared: false });
    this.store.set(this.key, JSON.stringify(submission));
    this.inFlight = this.post(submission).then(
      (reply) => {
        this.store.remove(this.key);
        return { ok: true as const, reply: (reply ?? {}) as Record<string, unknown> };
      },
      (error) => {
        const cleared = clearsPending(error);
        if (cleared) this.store.remove(this.key);
        return { ok: false as const, error, cleared };
      },
    );
    void this.inFlight.finally(() => {
      this.inFlight = null;
    });
    return this.inFlight;
  }
}

// --- operation progress ---------------------------------------------------------------

export interface Operation {
  id: string;
  vmId?: string;
  status?: string;
  instanceId?: string;
  publicIpAddress?: string;
  error?: string;
  ipStates?: { ip: string; status: string }[];
  state?: string;
  [key: string]: unknown;
}

export const PHASES = ["创建实例", "分配公网", "安装 agent", "检查代理出口", "可以使用"];
const PHASE_OF: Record<string, number> = { creating: 0, provisioning: 1, network: 1, agent: 2, checking: 3, ready: 4 };
const HANDLING = ["failed", "needs-review", "network-review", "deleted"];
export const FINAL_STATUSES = ["ready", "deleted"];

export interface ProgressView {
  phase: number;
  title: string;
  bar: number;
  warning: boolean;
  retry: boolean;
}

export function progressView(status: string | undefined): ProgressView {
  const s = status ?? "";
  const phase = PHASE_OF[s] ?? 2;
  if (HANDLING.includes(s)) return { phase, title: "创建需要处理", bar: 60, warning: true, retry: s !== "deleted" };
  return { phase, title: s === "ready" ? "VM 已就绪" : "正在准备 VM", bar: (phase + 1) * 20, warning: false, retry: false };
}

export const exitIpText = (status: string) => (status === "active" ? "出口已验证" : "等待出口验证");

/**
 * Asks for the operation at once and then every `intervalMs` until it is ready or
 * deleted; one request at a time. Returns the stop function.
 */
export function pollOperation(
  get: () => Promise<Operation>,
  onUpdate: (operation: Operation) => void,
  onError: (error: unknown) => void,
  intervalMs = 5_000,
  timers: { set: (f: () => void, ms: number) => unknown; clear: (h: unknown) => void } = {
    set: (f, ms) => setTimeout(f, ms),
    clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  },
): () => void {
  let stopped = false;
  let handle: unknown = null;
  const tick = async () => {
    handle = null;
    let done = false;
    try {
      const operation = await get();
      if (stopped) return;
      onUpdate(operation);
      done = FINAL_STATUSES.includes(operation.status ?? "");
    } catch (error) {
      if (stopped) return;
      onError(error);
    }
    if (!done && !stopped) handle = timers.set(() => void tick(), intervalMs);
  };
  void tick();
  return () => {
    stopped = true;
    if (handle !== null) timers.clear(handle);
  };
}
