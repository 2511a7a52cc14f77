// Rules of the workspace's other views: approvals, schedules, usage, settings and the
// gateway's notices. Everything here is pure; the views call the gateway with what these
// functions build and show what they read out of the answers.

// ---- method names -------------------------------------------------------------------

/**
 * Newer gateways list approvals and decide them under other names. A gateway that
 * advertises its methods and lacks the first names gets the second ones.
 */
const NEWER_NAMES: Record<string, string> = {
  "exec-approval.pending": "exec.approval.list",
  "plugin-approval.pending": "plugin.approval.list",
  "exec-approval.decide": "exec.approval.resolve",
  "plugin-approval.decide": "plugin.approval.resolve",
};

/** How the gateway wants the usage, settings and approval calls made. */
export type Dialect = "classic" | "listed";

/** "listed": the gateway advertised its methods and the classic approval names are not among them. */
export function dialectOf(methods: string[] | null): Dialect {
  return methods !== null && !methods.includes("exec-approval.pending") && methods.includes("exec.approval.list") ? "listed" : "classic";
}

export function methodFor(name: string, dialect: Dialect): string {
  return dialect === "listed" ? (NEWER_NAMES[name] ?? name) : name;
}

export interface Request {
  method: string;
  params: Record<string, unknown>;
}

function records(payload: unknown, ...fields: string[]): Record<string, unknown>[] {
  let list: unknown = payload;
  if (!Array.isArray(list)) {
    const holder = (payload ?? {}) as Record<string, unknown>;
    list = fields.map((f) => holder[f]).find(Array.isArray) ?? [];
  }
  return (list as unknown[]).filter((item): item is Record<string, unknown> => !!item && typeof item === "object" && !Array.isArray(item));
}

function text(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" && Number.isFinite(value) ? String(value) : "";
}

function firstText(...values: unknown[]): string {
  for (const value of values) {
    const found = text(value);
    if (found) return found;
  }
  return "";
}

function time(value: unknown): number | null {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value) {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}

// ---- approvals ----------------------------------------------------------------------

export type ApprovalKind = "exec" | "plugin";

export interface Approval {
  kind: ApprovalKind;
  id: string;
  /** What is asked: the command of a tool approval, the title of a plugin approval. */
  summary: string;
  detail: string;
  agent: string;
  sessionKey: string;
  createdAt: number | null;
  expiresAt: number | null;
}

export const APPROVAL_EVENTS = [
  "exec.approval.requested",
  "exec.approval.resolved",
  "exec-approval.changed",
  "plugin.approval.requested",
  "plugin.approval.resolved",
] as const;

export const DECISIONS = ["allow-once", "allow-always", "deny"] as const;
export type Decision = (typeof DECISIONS)[number];

export function pendingRequest(kind: ApprovalKind, dialect: Dialect): Request {
  return { method: methodFor(`${kind}-approval.pending`, dialect), params: {} };
}

export function decideRequest(approval: Pick<Approval, "kind" | "id">, decision: Decision, dialect: Dialect): Request {
  return { method: methodFor(`${approval.kind}-approval.decide`, dialect), params: { id: approval.id, decision } };
}

function approvalsOf(kind: ApprovalKind, payload: unknown): Approval[] {
  return records(payload, "approvals", "pending", "items").flatMap((row) => {
    const id = text(row.id);
    if (!id) return [];
    const request = (row.request && typeof row.request === "object" ? row.request : {}) as Record<string, unknown>;
    const command = Array.isArray(request.argv) ? (request.argv as unknown[]).map(text).join(" ") : "";
    return [
      {
        kind,
        id,
        summary: firstText(request.command, command, row.command, request.title, row.title, request.pluginId, row.pluginId, id),
        detail: firstText(request.description, row.description, request.cwd, row.cwd, request.reason, row.reason),
        agent: firstText(request.agentId, row.agentId),
        sessionKey: firstText(request.sessionKey, row.sessionKey),
        createdAt: time(row.createdAtMs ?? row.createdAt ?? request.createdAtMs),
        expiresAt: time(row.expiresAtMs ?? row.expiresAt ?? request.expiresAtMs),
      },
    ];
  });
}

/** Tool and plugin approvals in one list, oldest first; each approval once. */
export function mergeApprovals(execPayload: unknown, pluginPayload: unknown): Approval[] {
  const seen = new Set<string>();
  const all = [...approvalsOf("exec", execPayload), ...approvalsOf("plugin", pluginPayload)].filter((a) => {
    const key = `${a.kind}:${a.id}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  return all
    .map((approval, index) => ({ approval, index }))
    .sort((a, b) => (a.approval.createdAt ?? Infinity) - (b.approval.createdAt ?? Infinity) || a.index - b.index)
    .map((entry) => entry.approval);
}

// ---- schedules ----------------------------------------------------------------------

export interface CronJob {
  id: string;
  name: string;
  enabled: boolean;
  schedule: string;
  agent: string;
  message: string;
  nextRunAt: number | null;
  lastStatus: string;
  /** The job as the form edits it; null for jobs the form cannot express (the gateway's own). */
  draft: CronDraft | null;
}

/** Newer gateways leave paused jobs out of the list unless asked for them. */
export function cronListRequest(dialect: Dialect): Request {
  return { method: "cron.list", params: dialect === "listed" ? { includeDisabled: true } : {} };
}

// What the rules show is worded in the interface's language: `translate` is i18next's t.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

export function scheduleText(schedule: unknown, translate: unknown): string {
  const t = translate as Translate;
  const s = (schedule ?? {}) as Record<string, unknown>;
  if (s.kind === "cron" && text(s.expr)) return `Cron ${text(s.expr)}${text(s.tz) ? ` (${text(s.tz)})` : ""}`;
  if (s.kind === "every" && typeof s.everyMs === "number" && s.everyMs > 0) {
    const minutes = s.everyMs / 60_000;
    if (minutes >= 60 && minutes % 60 === 0) return t("openclaw:views.schedules.every.hours", { count: minutes / 60 });
    if (Number.isInteger(minutes)) return t("openclaw:views.schedules.every.minutes", { count: minutes });
    return t("openclaw:views.schedules.every.seconds", { count: Math.round(s.everyMs / 1000) });
  }
  if (s.kind === "at") {
    const at = time(s.atMs ?? s.at);
    if (at !== null) return t("openclaw:views.schedules.once", { at: new Date(at).toISOString() });
  }
  return text(schedule) || "-";
}

/** How a job's last run or a run ended, in the person's words; a state the gateway adds later is shown as sent. */
export function runStatusText(status: string, translate: unknown): string {
  const t = translate as Translate;
  switch (status) {
    case "ok":
      return t("openclaw:views.schedules.runStatus.ok");
    case "error":
      return t("openclaw:views.schedules.runStatus.error");
    case "skipped":
      return t("openclaw:views.schedules.runStatus.skipped");
    default:
      return status;
  }
}

export function cronJobs(payload: unknown, translate: unknown): CronJob[] {
  const t = translate as Translate;
  return records(payload, "jobs", "items").flatMap((row) => {
    const id = text(row.id);
    if (!id) return [];
    const state = (row.state ?? {}) as Record<string, unknown>;
    const job = (row.payload ?? {}) as Record<string, unknown>;
    const schedule = (row.schedule ?? {}) as Record<string, unknown>;
    const message = firstText(job.message, job.text);
    const expr =
      schedule.kind === "cron" && text(schedule.expr) && !text(schedule.tz)
        ? text(schedule.expr)
        : schedule.kind === "every" && typeof schedule.everyMs === "number" && schedule.everyMs > 0 && schedule.everyMs % 60_000 === 0
          ? String(schedule.everyMs / 60_000)
          : "";
    const editable = job.kind === "agentTurn" && message !== "" && expr !== "";
    return [
      {
        id,
        name: firstText(row.displayName, row.name, id),
        enabled: row.enabled !== false,
        schedule: scheduleText(row.schedule, t),
        agent: firstText(row.agentId, row.effectiveAgentId),
        message: firstText(job.message, job.text),
        nextRunAt: time(row.nextRunAtMs ?? state.nextRunAtMs),
        lastStatus: firstText(state.lastStatus, state.lastRunStatus, row.lastStatus),
        draft: editable ? { name: text(row.name), agentId: text(row.agentId), kind: schedule.kind === "every" ? "every" : "cron", expr, message } : null,
      },
    ];
  });
}

export interface CronDraft {
  name: string;
  agentId: string;
  /** "cron": `expr` is a cron expression; "every": `expr` is a number of minutes. */
  kind: "cron" | "every";
  expr: string;
  message: string;
}

type Built = { ok: true; params: Record<string, unknown> } | { ok: false; error: string };

/** The "cron.add" parameters of a new job, or the reason the form cannot be sent. */
export function cronAddParams(draft: CronDraft, translate: unknown): Built {
  const t = translate as Translate;
  const fields = cronFields(draft, t);
  if (!fields.ok) return fields;
  const { name, agentId, schedule, payload } = fields.params;
  return { ok: true, params: { name, ...(agentId ? { agentId } : {}), enabled: true, schedule, sessionTarget: "isolated", wakeMode: "now", payload } };
}

/** The "cron.update" parameters that give a job the form's name, agent, schedule and message. */
export function cronUpdateParams(id: string, draft: CronDraft, translate: unknown): Built {
  const t = translate as Translate;
  const fields = cronFields(draft, t);
  return fields.ok ? { ok: true, params: { id, patch: fields.params } } : fields;
}

function cronFields(draft: CronDraft, t: Translate): Built {
  const name = draft.name.trim();
  const message = draft.message.trim();
  const expr = draft.expr.trim();
  if (!name) return { ok: false, error: t("openclaw:views.schedules.errors.name") };
  if (!message) return { ok: false, error: t("openclaw:views.schedules.errors.message") };
  let schedule: Record<string, unknown>;
  if (draft.kind === "cron") {
    const fields = expr.split(/\s+/).filter(Boolean);
    if (fields.length < 5 || fields.length > 6) return { ok: false, error: t("openclaw:views.schedules.errors.cronFields") };
    schedule = { kind: "cron", expr: fields.join(" ") };
  } else {
    if (!/^\d+$/.test(expr) || Number(expr) < 1) return { ok: false, error: t("openclaw:views.schedules.errors.interval") };
    schedule = { kind: "every", everyMs: Number(expr) * 60_000 };
  }
  return { ok: true, params: { name, ...(draft.agentId ? { agentId: draft.agentId } : {}), schedule, payload: { kind: "agentTurn", message } } };
}

export interface CronRun {
  id: string;
  status: string;
  startedAt: number | null;
  durationMs: number | null;
  summary: string;
}

export function cronRuns(payload: unknown): CronRun[] {
  return records(payload, "entries", "runs", "items").map((row, index) => ({
    id: firstText(row.runId, row.id, `run-${index}`),
    status: firstText(row.status, row.outcome, row.action),
    startedAt: time(row.runAtMs ?? row.startedAtMs ?? row.ts),
    durationMs: typeof row.durationMs === "number" ? row.durationMs : null,
    summary: firstText(row.summary, row.error, row.message),
  }));
}

// ---- usage --------------------------------------------------------------------------

export const USAGE_GROUPS = ["model", "provider", "agent", "channel"] as const;
export type UsageGroup = (typeof USAGE_GROUPS)[number];
export type Granularity = "day" | "hour";

export function usageRequest(group: UsageGroup, dialect: Dialect): Request {
  // Newer gateways always aggregate every grouping and refuse the parameter.
  return { method: "sessions.usage", params: dialect === "listed" ? {} : { groupBy: group } };
}

/** 30 days of daily points, else two days of finer ones. */
export function timeseriesRequest(granularity: Granularity, dialect: Dialect, sessionKey: string | null): Request {
  const params: Record<string, unknown> = { granularity, days: granularity === "day" ? 30 : 2 };
  if (dialect === "listed" && sessionKey) params.key = sessionKey;
  return { method: "sessions.usage.timeseries", params };
}

export function logsRequest(dialect: Dialect, sessionKey: string | null): Request {
  const params: Record<string, unknown> = { limit: 100 };
  if (dialect === "listed" && sessionKey) params.key = sessionKey;
  return { method: "sessions.usage.logs", params };
}

/** Newer gateways give the time series and logs of one conversation only. */
export function needsSession(dialect: Dialect): boolean {
  return dialect === "listed";
}

export interface UsageRow {
  label: string;
  tokens: number;
  cost: number | null;
  count: number | null;
}

function numberOf(...values: unknown[]): number | null {
  for (const value of values) if (typeof value === "number" && Number.isFinite(value)) return value;
  return null;
}

const GROUP_FIELDS: Record<UsageGroup, string[]> = {
  model: ["model", "modelId"],
  provider: ["provider", "modelProvider"],
  agent: ["agentId", "agent"],
  channel: ["channel"],
};

/** The rows of one grouping, most tokens first. */
export function usageRows(payload: unknown, group: UsageGroup): UsageRow[] {
  const holder = (payload ?? {}) as Record<string, unknown>;
  const aggregates = (holder.aggregates ?? {}) as Record<string, unknown>;
  const source = Array.isArray(holder.groups) ? holder.groups : aggregates[`by${group[0].toUpperCase()}${group.slice(1)}`];
  return records(source ?? [])
    .map((row) => {
      const totals = (row.totals ?? row.usage ?? {}) as Record<string, unknown>;
      return {
        label: firstText(row.key, row.label, ...GROUP_FIELDS[group].map((f) => row[f]), row.name, row.id) || "-",
        tokens: numberOf(totals.totalTokens, row.totalTokens, row.tokens) ?? 0,
        cost: numberOf(totals.totalCost, row.totalCost, row.cost),
        count: numberOf(row.count, row.sessions, row.sessionCount, row.messages),
      };
    })
    .sort((a, b) => b.tokens - a.tokens);
}

export interface UsageTotals {
  tokens: number;
  cost: number | null;
}

export function usageTotals(payload: unknown): UsageTotals | null {
  const totals = (payload as { totals?: Record<string, unknown> } | null)?.totals;
  if (!totals || typeof totals !== "object") return null;
  return { tokens: numberOf(totals.totalTokens, totals.tokens) ?? 0, cost: numberOf(totals.totalCost, totals.cost) };
}

export interface UsagePoint {
  at: number;
  tokens: number;
}

export function usagePoints(payload: unknown): UsagePoint[] {
  return records(payload, "points", "series", "buckets", "timeseries")
    .flatMap((row) => {
      const at = time(row.ts ?? row.t ?? row.timestamp ?? row.date ?? row.bucket);
      const tokens = numberOf(row.totalTokens, row.tokens, (row.totals as Record<string, unknown> | undefined)?.totalTokens) ?? 0;
      return at === null ? [] : [{ at, tokens }];
    })
    .sort((a, b) => a.at - b.at);
}

export interface UsageLog {
  at: number | null;
  model: string;
  tokens: number | null;
  cost: number | null;
  text: string;
}

export function usageLogs(payload: unknown): UsageLog[] {
  return records(payload, "logs", "entries", "items").map((row) => {
    const usage = (row.usage ?? {}) as Record<string, unknown>;
    return {
      at: time(row.ts ?? row.timestamp ?? row.at),
      model: firstText(row.model, row.modelId, row.provider),
      tokens: numberOf(row.totalTokens, row.tokens, usage.totalTokens),
      cost: numberOf(row.totalCost, row.cost, usage.totalCost),
      text: firstText(row.summary, row.text, row.message, row.role),
    };
  });
}

// ---- settings -----------------------------------------------------------------------

export type FieldKind = "boolean" | "enum" | "string" | "number" | "integer" | "json" | "group";

export interface Field {
  path: string[];
  kind: FieldKind;
  title: string;
  description: string;
  options: string[];
  minimum: number | null;
  maximum: number | null;
  secret: boolean;
  children: Field[];
}

type Schema = Record<string, unknown>;

function schemaOf(value: unknown): Schema {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Schema) : {};
}

/** Constants of an enum, or of an anyOf made only of constants. */
function choices(schema: Schema): string[] | null {
  if (Array.isArray(schema.enum) && schema.enum.every((v) => typeof v === "string")) return schema.enum as string[];
  if (Array.isArray(schema.anyOf)) {
    const consts = (schema.anyOf as unknown[]).map((s) => schemaOf(s).const);
    if (consts.length > 0 && consts.every((c) => typeof c === "string")) return consts as string[];
  }
  return null;
}

const SECRET_NAME = /(token|secret|password|apikey|api_key|privatekey)$/i;
const MAX_DEPTH = 4;

function fieldOf(schema: Schema, path: string[], depth: number): Field {
  const name = path.at(-1) ?? "";
  const base = {
    path,
    title: text(schema.title) || name,
    description: text(schema.description),
    options: [] as string[],
    minimum: numberOf(schema.minimum),
    maximum: numberOf(schema.maximum),
    secret: schema.writeOnly === true || schema.sensitive === true || SECRET_NAME.test(name),
    children: [] as Field[],
  };
  const options = choices(schema);
  if (options) return { ...base, kind: "enum", options };
  const properties = schemaOf(schema.properties);
  if (schema.type === "object" && Object.keys(properties).length > 0 && depth < MAX_DEPTH) {
    return { ...base, kind: "group", children: Object.keys(properties).map((key) => fieldOf(schemaOf(properties[key]), [...path, key], depth + 1)) };
  }
  if (schema.type === "boolean") return { ...base, kind: "boolean" };
  if (schema.type === "integer") return { ...base, kind: "integer" };
  if (schema.type === "number") return { ...base, kind: "number" };
  if (schema.type === "string") return { ...base, kind: "string" };
  return { ...base, kind: "json" };
}

/** The editable fields of the configuration's top-level sections, from its JSON schema. */
export function settingsSections(schemaPayload: unknown): Field[] {
  const holder = schemaOf(schemaPayload);
  const schema = holder.schema ? schemaOf(holder.schema) : holder;
  const properties = schemaOf(schema.properties);
  return Object.keys(properties).map((key) => {
    const field = fieldOf(schemaOf(properties[key]), [key], 1);
    // A section is always shown as a group, even when it is one value.
    return field.kind === "group" ? field : { ...field, kind: "group", children: [{ ...field, title: field.title }] };
  });
}

export function valueAt(config: unknown, path: string[]): unknown {
  let node: unknown = config;
  for (const key of path) {
    if (!node || typeof node !== "object" || Array.isArray(node)) return undefined;
    node = (node as Record<string, unknown>)[key];
  }
  return node;
}

/** A copy of `config` with the value at `path` set, or removed when `value` is undefined. */
export function withValueAt(config: Record<string, unknown>, path: string[], value: unknown): Record<string, unknown> {
  const [key, ...rest] = path;
  if (key === undefined) return config;
  const next = { ...config };
  if (rest.length === 0) {
    if (value === undefined) delete next[key];
    else next[key] = value;
    return next;
  }
  const child = next[key];
  const inner = withValueAt(child && typeof child === "object" && !Array.isArray(child) ? (child as Record<string, unknown>) : {}, rest, value);
  if (value === undefined && Object.keys(inner).length === 0 && !(child && typeof child === "object")) return next;
  next[key] = inner;
  return next;
}

/** What the input box shows for a field's current value. */
export function fieldText(field: Field, value: unknown): string {
  if (value === undefined || value === null) return "";
  if (field.kind === "json") return JSON.stringify(value, null, 2);
  return typeof value === "string" ? value : String(value);
}

export type ParsedInput = { ok: true; value: unknown } | { ok: false; error: string };

/** The typed value of a field's input; an empty input removes the value. */
export function parseFieldInput(field: Field, input: string | boolean, translate: unknown): ParsedInput {
  const t = translate as Translate;
  if (field.kind === "boolean") return { ok: true, value: input === true || input === "true" };
  const raw = String(input);
  if (raw.trim() === "") return { ok: true, value: undefined };
  switch (field.kind) {
    case "enum":
      return field.options.includes(raw) ? { ok: true, value: raw } : { ok: false, error: t("openclaw:views.settings.errors.options", { options: field.options.join(", ") }) };
    case "integer":
    case "number": {
      const value = Number(raw.trim());
      if (!Number.isFinite(value)) return { ok: false, error: t("openclaw:views.settings.errors.notNumber") };
      if (field.kind === "integer" && !Number.isInteger(value)) return { ok: false, error: t("openclaw:views.settings.errors.notInteger") };
      if (field.minimum !== null && value < field.minimum) return { ok: false, error: t("openclaw:views.settings.errors.min", { min: field.minimum }) };
      if (field.maximum !== null && value > field.maximum) return { ok: false, error: t("openclaw:views.settings.errors.max", { max: field.maximum }) };
      return { ok: true, value };
    }
    case "json":
      try {
        return { ok: true, value: JSON.parse(raw) };
      } catch (error) {
        return { ok: false, error: t("openclaw:views.settings.errors.json", { error: error instanceof Error ? error.message : String(error) }) };
      }
    default:
      return { ok: true, value: raw };
  }
}

export interface ConfigSnapshot {
  config: Record<string, unknown>;
  hash: string | null;
}

export function configSnapshot(payload: unknown): ConfigSnapshot {
  const holder = schemaOf(payload);
  const inner = holder.parsed ?? holder.config;
  const config = inner && typeof inner === "object" && !Array.isArray(inner) ? (inner as Record<string, unknown>) : holder.raw === undefined && holder.path === undefined ? holder : {};
  return { config, hash: text(holder.hash) || text(holder.baseHash) || null };
}

/** "config.set" as the gateway takes it: the whole configuration, or its text with the hash it was read at. */
export function configSetRequest(config: Record<string, unknown>, snapshot: ConfigSnapshot, dialect: Dialect): Request {
  if (dialect === "listed") {
    return { method: "config.set", params: { raw: JSON.stringify(config, null, 2), ...(snapshot.hash ? { baseHash: snapshot.hash } : {}) } };
  }
  return { method: "config.set", params: { config } };
}

// ---- notices ------------------------------------------------------------------------

/** The notice an event shows, or null when it shows none. */
export function noticeText(event: string, payload: unknown, now: number, translate: unknown): string | null {
  const t = translate as Translate;
  const p = schemaOf(payload);
  if (event === "shutdown") {
    const reason = text(p.reason);
    const until = time(p.restartUntil);
    const line = reason ? t("openclaw:views.notices.shutdownReason", { reason }) : t("openclaw:views.notices.shutdown");
    if (until !== null && until > now) return t("openclaw:views.notices.restart", { line, count: Math.ceil((until - now) / 1000) });
    return line;
  }
  if (event === "update.available") {
    const version = text(schemaOf(p.updateAvailable).version);
    return version ? t("openclaw:views.notices.update", { version }) : null;
  }
  return null;
}
