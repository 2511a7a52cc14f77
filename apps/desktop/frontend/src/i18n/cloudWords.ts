// The cloud's own values (a task's status, a device's state, a share's permission) in the
// person's words. A value with no words of its own reads as a word too ("未知状态"), never
// as the cloud's text: the person cannot act on "pending_owner_ack", and a key path in it
// must not be read as a text key.
import i18next from "i18next";

/** What the words are looked up in: the app's texts, or a table in a test. */
export interface Texts {
  exists(key: string): boolean;
  t(key: string, options?: Record<string, unknown>): unknown;
}

const translate = (key: string, options?: Record<string, unknown>): unknown =>
  (i18next.t as unknown as (key: string, options?: Record<string, unknown>) => unknown).call(i18next, key, options);

const appTexts: Texts = {
  exists: (key) => i18next.exists(key),
  t: (key, options) => translate(key, options),
};

/** The text under `key`, or null when there is none (or only a group of texts). */
function textAt(texts: Texts, key: string): string | null {
  if (!texts.exists(key)) return null;
  const text = texts.t(key, { returnObjects: true });
  return typeof text === "string" ? text : null;
}

/**
 * The spellings a value is looked up under: as sent, in lower case, and with "-" and "_"
 * taken for each other ("PENDING-APPROVAL", "pending_approval"). Only plain words: a value
 * holding "." or ":" would name a text path or a namespace.
 */
function spellings(value: unknown): string[] {
  const text = typeof value === "number" ? String(value) : typeof value === "string" ? value.trim() : "";
  if (!/^[A-Za-z0-9][A-Za-z0-9 _-]*$/.test(text)) return [];
  const lower = text.toLowerCase().replace(/\s+/g, "_");
  return [...new Set([text, lower, lower.replace(/-/g, "_"), lower.replace(/_/g, "-")])];
}

/** Whether the value was sent at all: absent, null and the empty text read as nothing. */
export const isPresent = (value: unknown): boolean =>
  value !== null && value !== undefined && !(typeof value === "string" && value.trim() === "");

/**
 * The words for a cloud value: the first of the `groups` (text paths such as
 * "common:statuses") that has words for one of its spellings, else the text under `unknown`.
 * Nothing sent reads as the empty text, so callers can leave it out of a line.
 */
export function valueWords(value: unknown, groups: readonly string[], unknown: string, texts: Texts = appTexts): string {
  return lookup(value, groups, texts) ?? (isPresent(value) ? (textAt(texts, unknown) ?? "") : "");
}

/** The words of the first group that has some for the value, or null. */
export function lookup(value: unknown, groups: readonly string[], texts: Texts = appTexts): string | null {
  for (const group of groups) {
    for (const spelling of spellings(value)) {
      const words = textAt(texts, `${group}.${spelling}`);
      if (words) return words;
    }
  }
  return null;
}

export const UNKNOWN_STATUS = "common:statusUnknown";

/**
 * A status as the person reads it: the page's own words for it (the `ns` namespace's
 * "statuses"), else the shared ones, else "未知状态" / "Unknown status".
 */
export function statusWords(value: unknown, ns?: string, texts: Texts = appTexts): string {
  const groups = ns && ns !== "common" ? [`${ns}:statuses`, "common:statuses"] : ["common:statuses"];
  return valueWords(value, groups, UNKNOWN_STATUS, texts);
}

/** Whether the status has words of its own (else it reads as the unknown status). */
export function statusKnown(value: unknown, ns?: string, texts: Texts = appTexts): boolean {
  const groups = ns && ns !== "common" ? [`${ns}:statuses`, "common:statuses"] : ["common:statuses"];
  return lookup(value, groups, texts) !== null;
}

/** A share's permission: "只读", "可使用" …, else "其他权限" / "Other permission". */
export function sharePermissionWords(value: unknown, texts: Texts = appTexts): string {
  return valueWords(value, ["sharing:permissions"], "sharing:permissionUnknown", texts);
}

/**
 * An audit action ("account.launch", "user:login", "login") as the person reads it: the
 * record's words and the deed's words ("账号 · 启动浏览器"), the deed alone for a one-word
 * action, else "其他操作" / "Other action". A deed sent in the past tense ("created") reads
 * as its own.
 */
export function auditActionWords(value: unknown, texts: Texts = appTexts): string {
  const text = typeof value === "string" ? value.trim() : "";
  const parts = text.split(/[.:/]/).filter(Boolean);
  const deedOf = (word: string) =>
    lookup(word, ["common:audit.deeds"], texts) ?? lookup(word.replace(/e?d$/i, ""), ["common:audit.deeds"], texts) ?? lookup(word.replace(/d$/i, ""), ["common:audit.deeds"], texts);
  const deed = parts.length > 0 ? deedOf(parts[parts.length - 1]!) : null;
  const record = parts.length > 1 ? lookup(parts[0], ["common:audit.records"], texts) : null;
  if (deed && record) return String(texts.t("common:audit.action", { record, deed }));
  if (deed && parts.length === 1) return deed;
  return isPresent(value) ? (textAt(texts, "common:audit.other") ?? "") : "";
}

/** A status's colour, by the usual words for going well, waiting and failing. */
export function statusColour(value: string): string {
  const v = value.toLowerCase();
  if (/^(running|active|ok|ready|success|succeeded|done|online|enabled|healthy|approved|connected|completed|bound|normal)$/.test(v)) return "green";
  if (/^(failed|error|offline|disabled|rejected|denied|unhealthy|expired|auth-failed|network-error|critical|retired)$/.test(v)) return "red";
  if (/^(pending|creating|provisioning|starting|stopping|waiting|probing|queued|warning|initializing|deploying)$/.test(v)) return "yellow";
  return "gray";
}
