// Sign-in history of this device and its saved passwords. A saved password is encrypted
// with AES-GCM under a key that lives in session storage only: it can be recalled while
// the app runs, and once the app is closed (session storage gone) it cannot be read any
// more and is offered for saving again at the next sign-in.
import { getItem, removeItem, setItem } from "../storage";

export const KEY_HISTORY = "vorlix_login_history";
export const KEY_ENC = "vorlix_enc_key";

export interface HistoryRecord {
  company: string;
  username: string;
}

export interface LoginHistory {
  records: HistoryRecord[];
  savedPasswords: Record<string, string>;
}

const passwordKey = (company: string, username: string) => `${company}::${username}`;

export function readHistory(): LoginHistory {
  try {
    const value = JSON.parse(getItem("local", KEY_HISTORY) ?? "") as Partial<LoginHistory>;
    return {
      records: Array.isArray(value.records) ? value.records.filter((r) => r && typeof r.company === "string") : [],
      savedPasswords: value.savedPasswords && typeof value.savedPasswords === "object" ? value.savedPasswords : {},
    };
  } catch {
    return { records: [], savedPasswords: {} };
  }
}

function writeHistory(history: LoginHistory): void {
  setItem("local", KEY_HISTORY, JSON.stringify(history));
}

/** Puts {company, username} first, one record per company, at most 10. */
export function recordSignIn(company: string, username: string): void {
  const history = readHistory();
  history.records = [{ company, username }, ...history.records.filter((r) => r.company !== company)].slice(0, 10);
  writeHistory(history);
}

export function forgetCompany(company: string): void {
  const history = readHistory();
  history.records = history.records.filter((r) => r.company !== company);
  for (const key of Object.keys(history.savedPasswords)) {
    if (key.startsWith(`${company}::`)) delete history.savedPasswords[key];
  }
  writeHistory(history);
}

export function clearHistory(): void {
  removeItem("local", KEY_HISTORY);
  removeItem("session", KEY_ENC);
}

export function hasSavedPassword(company: string, username: string): boolean {
  return passwordKey(company, username) in readHistory().savedPasswords;
}

const toBase64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
const fromBase64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

async function key(create: boolean): Promise<CryptoKey | null> {
  let raw = getItem("session", KEY_ENC);
  if (!raw) {
    if (!create) return null;
    raw = toBase64(crypto.getRandomValues(new Uint8Array(32)));
    if (!setItem("session", KEY_ENC, raw)) return null;
  }
  try {
    return await crypto.subtle.importKey("raw", fromBase64(raw), "AES-GCM", false, ["encrypt", "decrypt"]);
  } catch {
    return null;
  }
}

export async function savePassword(company: string, username: string, password: string): Promise<boolean> {
  const k = await key(true);
  if (!k) return false;
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv }, k, new TextEncoder().encode(password)));
  const joined = new Uint8Array(iv.length + sealed.length);
  joined.set(iv);
  joined.set(sealed, iv.length);
  const history = readHistory();
  history.savedPasswords[passwordKey(company, username)] = toBase64(joined);
  writeHistory(history);
  return true;
}

/** The saved password, or null when none is saved or it no longer decrypts. */
export async function recallPassword(company: string, username: string): Promise<string | null> {
  const sealed = readHistory().savedPasswords[passwordKey(company, username)];
  if (!sealed) return null;
  const k = await key(false);
  if (!k) return null;
  try {
    const bytes = fromBase64(sealed);
    const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: bytes.slice(0, 12) }, k, bytes.slice(12));
    return new TextDecoder().decode(plain);
  } catch {
    return null;
  }
}

export function forgetPassword(company: string, username: string): void {
  const history = readHistory();
  delete history.savedPasswords[passwordKey(company, username)];
  writeHistory(history);
}
