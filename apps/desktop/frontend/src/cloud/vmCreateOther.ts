// The older creation dialog, for the providers the current one does not cover: regions
// grouped by continent, the first available zone, sold-out machine types, the price asked
// on every change, the body that creates the machine directly, and the wait for its
// public IP and proxy service afterwards.
import type { MachineSelection, Region } from "./machineSelection";
import { isActiveCredential, PROVIDERS, type Credential } from "./vmCreate";

/** Active credentials of the providers that the current dialog leaves out. */
export function otherCredentials(list: Credential[]): Credential[] {
  return list.filter((c) => !PROVIDERS.some((p) => p.value === c.provider) && isActiveCredential(c));
}

/** The cloud account a machine bought with this credential belongs to. */
export function accountOf(credential: Credential | undefined): string | undefined {
  const id = credential?.accountId ?? credential?.cloudAccountId;
  return typeof id === "string" && id !== "" ? id : undefined;
}

export const CONTINENT_ORDER = ["中国大陆", "亚太", "北美", "欧洲", "拉美", "中东", "非洲"];

/**
 * Regions grouped by continent: the known continents in their fixed order, then any
 * others in the order they first appear; regions without a continent come last under "".
 */
export function groupRegions(regions: Region[]): { continent: string; regions: Region[] }[] {
  const groups = new Map<string, Region[]>();
  for (const region of regions) {
    const continent = typeof region.continent === "string" ? region.continent : "";
    if (!groups.has(continent)) groups.set(continent, []);
    groups.get(continent)!.push(region);
  }
  const rank = (c: string) => {
    const i = CONTINENT_ORDER.indexOf(c);
    if (i >= 0) return i;
    return c === "" ? CONTINENT_ORDER.length + 1 : CONTINENT_ORDER.length;
  };
  // A stable sort keeps the unknown continents in the order they appeared.
  return [...groups.entries()].sort(([a], [b]) => rank(a) - rank(b)).map(([continent, list]) => ({ continent, regions: list }));
}

const codeOf = (row: Record<string, unknown>): string => {
  const code = row.code ?? row.zoneId ?? row.id;
  return typeof code === "string" ? code : "";
};

/** The first zone whose state is "available", or "" when there is none. */
export function firstAvailableZone(zones: Record<string, unknown>[]): string {
  return codeOf(zones.find((z) => z.state === "available") ?? {});
}

/**
 * Machine types marked "sold_out" in an availability reply: a list of {instanceType or
 * code, status or state}, or an object from type to its mark.
 */
export function soldOutTypes(reply: unknown): Set<string> {
  const out = new Set<string>();
  if (reply === null || typeof reply !== "object") return out;
  const object = reply as Record<string, unknown>;
  const list = Array.isArray(reply)
    ? reply
    : (["data", "items", "types", "availability"].map((k) => object[k]).find(Array.isArray) as unknown[] | undefined);
  if (list) {
    for (const item of list) {
      if (item === null || typeof item !== "object") continue;
      const row = item as Record<string, unknown>;
      const type = row.instanceType ?? row.code;
      if (typeof type === "string" && (row.status ?? row.state) === "sold_out") out.add(type);
    }
    return out;
  }
  for (const [type, mark] of Object.entries(object)) if (mark === "sold_out") out.add(type);
  return out;
}

/** Parameters of the price request, or null until credential, region and type are chosen. */
export function priceParams(s: MachineSelection): Record<string, string | number> | null {
  if (!s.credentialId || !s.region || !s.instanceType) return null;
  const params: Record<string, string | number> = {
    credentialId: s.credentialId,
    region: s.region,
    instanceType: s.instanceType,
    billingType: s.billingType,
  };
  if (s.billingType === "prepaid") params.periodMonths = s.periodMonths;
  if (s.zone) params.zone = s.zone;
  return params;
}

/** The body that creates the machine. */
export function createBody(s: MachineSelection, name: string, accountId: string | undefined): Record<string, unknown> {
  const body: Record<string, unknown> = {
    credentialId: s.credentialId,
    region: s.region,
    zone: s.zone,
    instanceType: s.instanceType,
    billingType: s.billingType,
  };
  if (s.billingType === "prepaid") body.billingPeriod = s.periodMonths;
  body.name = name;
  if (accountId !== undefined) body.accountId = accountId;
  return body;
}

/** Providers whose new machine the dialog waits for (public IP, then the proxy service). */
export const WAITING_PROVIDERS = ["tencent", "aliyun", "aws", "rainyun"];
export const waitsForMachine = (provider: string) => WAITING_PROVIDERS.includes(provider);

export const publicIpOf = (reply: unknown): string | null => {
  const ip = (reply as Record<string, unknown> | null)?.publicIpAddress ?? (reply as Record<string, unknown> | null)?.publicIp;
  return typeof ip === "string" && ip !== "" ? ip : null;
};

/** Whether a check-docker reply says the proxy service runs. */
export function proxyRunning(reply: unknown): boolean {
  if (reply === null || typeof reply !== "object") return false;
  const r = reply as Record<string, unknown>;
  return r.proxyRunning === true || r.running === true || r.status === "running";
}

export interface MachineWait {
  /** "ip": waiting for a public IP; "proxy": for the proxy service; then "done" or "timeout". */
  step: "ip" | "proxy" | "done" | "timeout";
  ip: string | null;
  /** Shown once the machine took longer than the booting mark. */
  booting: boolean;
  /** The last request's failure, as it came (the dialog words it); null when it went well. */
  error: unknown;
}

export interface WaitTimers {
  set: (f: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: WaitTimers = {
  set: (f, ms) => setTimeout(f, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface WaitLimits {
  intervalMs: number;
  bootingAfterMs: number;
  giveUpAfterMs: number;
}

export const WAIT_LIMITS: WaitLimits = { intervalMs: 5_000, bootingAfterMs: 20_000, giveUpAfterMs: 480_000 };

/**
 * Follows a new machine: asks `refresh` at once and every interval until a public IP is
 * known, then `checkDocker` the same way until the proxy service runs. One request at a
 * time; a failed request is shown and asked again. Past the booting mark the state says
 * so; past the last mark the wait stops (the work goes on in the cloud). Returns the stop
 * function.
 */
export function waitForMachine(
  refresh: () => Promise<unknown>,
  checkDocker: () => Promise<unknown>,
  onState: (state: MachineWait) => void,
  limits: WaitLimits = WAIT_LIMITS,
  timers: WaitTimers = realTimers,
): () => void {
  let state: MachineWait = { step: "ip", ip: null, booting: false, error: null };
  let stopped = false;
  let next: unknown = null;
  const update = (change: Partial<MachineWait>) => {
    state = { ...state, ...change };
    onState(state);
  };
  const finish = (step: "done" | "timeout") => {
    stopped = true;
    for (const h of [next, booting, giveUp]) if (h !== null) timers.clear(h);
    update({ step });
  };
  const tick = async () => {
    next = null;
    try {
      if (state.step === "ip") {
        const ip = publicIpOf(await refresh());
        if (stopped) return;
        update({ error: null });
        if (ip) update({ step: "proxy", ip });
      }
      if (state.step === "proxy") {
        const running = proxyRunning(await checkDocker());
        if (stopped) return;
        update({ error: null });
        if (running) return finish("done");
      }
    } catch (error) {
      if (stopped) return;
      update({ error: error ?? null });
    }
    if (!stopped) next = timers.set(() => void tick(), limits.intervalMs);
  };
  const booting: unknown = timers.set(() => !stopped && update({ booting: true }), limits.bootingAfterMs);
  const giveUp: unknown = timers.set(() => !stopped && finish("timeout"), limits.giveUpAfterMs);
  onState(state);
  void tick();
  return () => {
    if (stopped) return;
    stopped = true;
    for (const h of [next, booting, giveUp]) if (h !== null) timers.clear(h);
  };
}
