// The cloud's "account:provision" event of an account being set up, as the realtime
// connection receives it.
export type ProvisionStatus = "provisioning" | "ready" | "failed";

export interface ProvisionEvent {
  accountId: string;
  status: ProvisionStatus;
  error: string | null;
  step: string | null;
  ip: string | null;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : typeof v === "number" ? String(v) : null);

/** An "account:provision" payload, or null when it names no account or no known status. */
export function provisionEvent(payload: unknown): ProvisionEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const p = payload as Record<string, unknown>;
  const accountId = text(p.accountId);
  const status = text(p.provisionStatus) ?? text(p.status);
  if (!accountId || (status !== "provisioning" && status !== "ready" && status !== "failed")) return null;
  const error = p.provisionError ?? p.error;
  const errorText = typeof error === "string" ? error : error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string" ? (error as { message: string }).message : null;
  return { accountId, status, error: errorText || null, step: text(p.step), ip: text(p.ip) };
}
