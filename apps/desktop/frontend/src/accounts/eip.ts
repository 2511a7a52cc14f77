// The organisation's elastic IPs as the account pages read them: listed (all, or only those
// the platform manages), allocated in a region, read one by one, and retired.
import { api } from "../api/client";
import { listOf } from "./families";

const enc = encodeURIComponent;
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

export interface Eip {
  id: string;
  ip: string;
  region: string;
  status: string;
  /** Whether the platform manages it (null: not said). */
  managed: boolean | null;
  boundTo: string;
}

const eipOf = (e: Record<string, unknown>): Eip => ({
  id: str(e.id ?? e.allocationId),
  ip: str(e.ip ?? e.publicIp ?? e.address),
  region: str(e.region),
  status: str(e.status),
  managed: typeof e.managed === "boolean" ? e.managed : null,
  boundTo: str(e.boundAccountName ?? e.accountName ?? e.boundTo ?? e.instanceId),
});

export async function listEips(onlyManaged: boolean): Promise<Eip[]> {
  const reply = await api.get(onlyManaged ? "/seller/infra/eip?onlyManaged=1" : "/seller/infra/eip");
  return listOf<Record<string, unknown>>(reply).map(eipOf).filter((e) => e.id !== "");
}

export async function allocateEip(region: string): Promise<Eip> {
  const reply = (await api.post<Record<string, unknown>>("/seller/infra/eip/allocate", { region })) ?? {};
  return eipOf(reply);
}

/** One elastic IP as the cloud keeps it, whole. */
export async function eipDetail(id: string): Promise<Record<string, unknown>> {
  return ((await api.get<Record<string, unknown>>(`/seller/infra/eip/${enc(id)}`)) ?? {}) as Record<string, unknown>;
}

export const retireEip = (id: string) => api.post(`/seller/infra/eip/${enc(id)}/retire`, {});
