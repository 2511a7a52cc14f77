// The accounts last opened on this device, newest first.
import { getItem, setItem } from "../storage";

export const KEY_RECENT = "vorlix_recent_accounts";
export const RECENT_LIMIT = 20;

export interface RecentEntry {
  id: string;
  ts: number;
}

export function withRecent(list: RecentEntry[], id: string, ts: number): RecentEntry[] {
  return [{ id, ts }, ...list.filter((e) => e.id !== id)].slice(0, RECENT_LIMIT);
}

export function recentAccounts(): RecentEntry[] {
  try {
    const value: unknown = JSON.parse(getItem("local", KEY_RECENT) ?? "[]");
    return Array.isArray(value) ? value.filter((e): e is RecentEntry => e && typeof e.id === "string" && typeof e.ts === "number") : [];
  } catch {
    return [];
  }
}

export function recordRecent(id: string): void {
  setItem("local", KEY_RECENT, JSON.stringify(withRecent(recentAccounts(), id, Date.now())));
}
