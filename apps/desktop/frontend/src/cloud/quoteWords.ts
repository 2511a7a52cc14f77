// A price reply of the machine-creation dialogs in the person's words: each field the
// cloud sends under its label of the "cloud" texts, amounts with their currency, billing
// and period in words. A field or value without words is not shown as the cloud wrote it:
// it is counted under one neutral row, and its raw form is kept for the details toggle.

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Translate = (key: string, options?: any) => string;

type FieldKind = "money" | "currency" | "billing" | "months" | "bool" | "date" | "id" | "code" | "echo";

/** The fields a price reply carries, by how their value reads. */
const FIELDS: Record<string, FieldKind> = {
  total: "money",
  totalPrice: "money",
  price: "money",
  amount: "money",
  unitPrice: "money",
  hourlyPrice: "money",
  monthlyPrice: "money",
  originalPrice: "money",
  discount: "money",
  currency: "currency",
  billing: "billing",
  billingType: "billing",
  periodMonths: "months",
  billingPeriod: "months",
  autoRenew: "bool",
  expiresAt: "date",
  validUntil: "date",
  quoteId: "id",
  instanceType: "code",
  region: "code",
  zone: "code",
  // The request the quote was made for: the dialog shows the selection itself.
  request: "echo",
};

export interface QuoteRow {
  key: string;
  label: string;
  text: string;
  /** The value is the cloud's own name or code (an id, a region), shown as it was sent. */
  cloud: boolean;
}

export interface QuoteView {
  rows: QuoteRow[];
  /** The fields and values without words, one "name: value" line each; null when there are none. */
  other: string | null;
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const numeric = (v: unknown): number | null => (isNumber(v) ? v : typeof v === "string" && /^-?\d+(\.\d+)?$/.test(v.trim()) ? Number(v) : null);

function rawText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function money(amount: number, currency: unknown, lang: string): string {
  const code = typeof currency === "string" && /^[A-Z]{3}$/.test(currency) ? currency : "CNY";
  // An hourly price has more than two places ("0.021").
  return new Intl.NumberFormat(lang, { style: "currency", currency: code, maximumFractionDigits: 4 }).format(amount);
}

function currencyName(code: unknown, lang: string): string | null {
  if (typeof code !== "string" || !/^[A-Z]{3}$/.test(code)) return null;
  try {
    return new Intl.DisplayNames([lang], { type: "currency", fallback: "none" }).of(code) ?? null;
  } catch {
    return null;
  }
}

/** The words for one value of a known field, or null when the value has none. */
function valueWords(kind: FieldKind, value: unknown, reply: Record<string, unknown>, t: Translate, lang: string): string | null {
  switch (kind) {
    case "money": {
      const n = numeric(value);
      return n === null ? null : money(n, reply.currency, lang);
    }
    case "currency":
      return currencyName(value, lang);
    case "billing": {
      const v = typeof value === "string" ? value.toLowerCase() : "";
      return v === "prepaid" || v === "postpaid" ? t(`cloud:createVm.${v}`) : null;
    }
    case "months": {
      const n = numeric(value);
      return n !== null && Number.isInteger(n) && n > 0 ? t("cloud:quote.months", { count: n }) : null;
    }
    case "bool":
      return typeof value === "boolean" ? t(value ? "cloud:quote.yes" : "cloud:quote.no") : null;
    case "date": {
      const at = typeof value === "string" || isNumber(value) ? new Date(value) : null;
      return at && !Number.isNaN(at.getTime()) ? at.toLocaleString(lang) : null;
    }
    case "id":
    case "code":
      return typeof value === "string" && value !== "" ? value : isNumber(value) ? String(value) : null;
    case "echo":
      return null;
  }
}

/** The rows of a price reply, in the order the cloud sent its fields. */
export function quoteView(reply: unknown, translate: unknown, lang: string): QuoteView {
  const t = translate as Translate;
  const rows: QuoteRow[] = [];
  const other: string[] = [];
  if (reply === null || typeof reply !== "object" || Array.isArray(reply)) return { rows, other: null };
  const record = reply as Record<string, unknown>;
  for (const [key, value] of Object.entries(record)) {
    if (value === null || value === undefined) continue;
    const kind = Object.hasOwn(FIELDS, key) ? FIELDS[key]! : null;
    if (kind === "echo") continue;
    const text = kind ? valueWords(kind, value, record, t, lang) : null;
    if (kind && text !== null) {
      rows.push({ key, label: t(`cloud:quote.fields.${key}`), text, cloud: kind === "id" || kind === "code" });
    } else if (kind && kind === "billing") {
      // A billing the dialog has no words for: named neutrally, the cloud's word in the details.
      rows.push({ key, label: t(`cloud:quote.fields.${key}`), text: t("cloud:quote.billingOther"), cloud: false });
      other.push(`${key}: ${rawText(value)}`);
    } else {
      other.push(`${key}: ${rawText(value)}`);
    }
  }
  return { rows, other: other.length > 0 ? other.join("\n") : null };
}
