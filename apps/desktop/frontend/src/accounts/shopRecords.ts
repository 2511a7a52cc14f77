// An account's own records on its workbench: the store profile, the account's status and
// its notes with their earlier versions. One reader per reply; only the fields named here
// are used, the rest of a store profile is shown as the cloud sent it.
import { api } from "../api/client";
import { listOf } from "./families";

const enc = encodeURIComponent;
const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

// ---- store profile ---------------------------------------------------------------------

/** The store profile's fields the page edits, in the order shown. */
export const STORE_FIELDS = ["storeName", "sellerId", "companyName", "contactEmail", "contactPhone", "address"] as const;
export type StoreField = (typeof STORE_FIELDS)[number];
export type StoreProfile = Record<StoreField, string>;

export interface StoreProfileReply {
  profile: StoreProfile;
  /** Whatever else the cloud keeps about the store. */
  rest: Record<string, unknown>;
}

export async function storeProfile(shopId: string): Promise<StoreProfileReply> {
  const reply = (await api.get<Record<string, unknown> | null>(`/seller/shops/${enc(shopId)}/detail`)) ?? {};
  const profile = Object.fromEntries(STORE_FIELDS.map((k) => [k, str(reply[k])])) as StoreProfile;
  const rest = Object.fromEntries(Object.entries(reply).filter(([k]) => !(STORE_FIELDS as readonly string[]).includes(k)));
  return { profile, rest };
}

/** Saves the fields that changed; nothing is sent when none did. */
export async function saveStoreProfile(shopId: string, before: StoreProfile, after: StoreProfile): Promise<boolean> {
  const changed = Object.fromEntries(STORE_FIELDS.filter((k) => before[k] !== after[k]).map((k) => [k, after[k]]));
  if (Object.keys(changed).length === 0) return false;
  await api.patch(`/seller/shops/${enc(shopId)}/detail`, changed);
  return true;
}

/** The store profile's problems, as keys of "storeProfile.invalid" (none: it may be saved). */
export function storeProfileProblems(p: StoreProfile): Partial<Record<StoreField, string>> {
  const problems: Partial<Record<StoreField, string>> = {};
  if (p.contactEmail.trim() && !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(p.contactEmail.trim())) problems.contactEmail = "email";
  if (p.contactPhone.trim() && !/^\+?[0-9][0-9 ()-]{4,}$/.test(p.contactPhone.trim())) problems.contactPhone = "phone";
  for (const k of STORE_FIELDS) if (!problems[k] && p[k].length > 200) problems[k] = "tooLong";
  return problems;
}

// ---- status ----------------------------------------------------------------------------

/** The states a person sets an account to. */
export const SHOP_STATUSES = ["active", "paused", "suspended", "closed"] as const;
export type ShopStatus = (typeof SHOP_STATUSES)[number];

export const setShopStatus = (shopId: string, status: ShopStatus) => api.patch(`/seller/shops/${enc(shopId)}`, { status });

// ---- notes -----------------------------------------------------------------------------

export interface ShopNote {
  id: string;
  content: string;
  author: string;
  createdAt: string;
  updatedAt: string;
}

export interface NoteVersion {
  content: string;
  author: string;
  at: string;
}

/** The longest note the page sends. */
export const NOTE_MAX = 2000;

const noteOf = (n: Record<string, unknown>): ShopNote => ({
  id: str(n.id),
  content: str(n.content ?? n.text),
  author: str(n.authorName ?? n.author ?? n.createdBy),
  createdAt: str(n.createdAt),
  updatedAt: str(n.updatedAt ?? n.createdAt),
});

export async function shopNotes(shopId: string): Promise<ShopNote[]> {
  return listOf<Record<string, unknown>>(await api.get(`/seller/shops/${enc(shopId)}/notes`)).map(noteOf).filter((n) => n.id);
}

export const addShopNote = (shopId: string, content: string) => api.post(`/seller/shops/${enc(shopId)}/notes`, { content });
export const editShopNote = (shopId: string, noteId: string, content: string) =>
  api.patch(`/seller/shops/${enc(shopId)}/notes/${enc(noteId)}`, { content });

export async function noteHistory(shopId: string, noteId: string): Promise<NoteVersion[]> {
  return listOf<Record<string, unknown>>(await api.get(`/seller/shops/${enc(shopId)}/notes/${enc(noteId)}/history`)).map((v) => ({
    content: str(v.content ?? v.text),
    author: str(v.authorName ?? v.author ?? v.editedBy),
    at: str(v.editedAt ?? v.createdAt ?? v.at),
  }));
}

/** Why a note cannot be sent, as a key of "notes" (null: it can). */
export function noteProblem(content: string): "empty" | "tooLong" | null {
  if (!content.trim()) return "empty";
  if (content.length > NOTE_MAX) return "tooLong";
  return null;
}
