// How a cloud reply becomes rows and cells of a list.
const LIST_KEYS = ["data", "items", "list", "records", "rows", "results"];

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** The rows of a list reply (an array, or one under a usual key); null for a single object. */
export function rowsOf(reply: unknown): Record<string, unknown>[] | null {
  let list: unknown = reply;
  if (isObject(reply)) {
    const key = LIST_KEYS.find((k) => Array.isArray(reply[k]));
    if (key === undefined) return reply === null ? [] : null;
    list = reply[key];
  }
  if (!Array.isArray(list)) return reply === undefined || reply === null ? [] : null;
  return list.map((item) => (isObject(item) ? item : { value: item }));
}

/** The columns shown: the plain fields of the first rows, at most `max`. */
export function columnsOf(rows: Record<string, unknown>[], max = 6): string[] {
  const out: string[] = [];
  for (const row of rows.slice(0, 20)) {
    for (const [k, v] of Object.entries(row)) {
      if (out.length >= max) return out;
      if (!out.includes(k) && (v === null || typeof v !== "object")) out.push(k);
    }
  }
  return out;
}

/** A value as one line of text. */
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  const text = JSON.stringify(value);
  return text.length > 120 ? `${text.slice(0, 117)}...` : text;
}

/** How a value is shown in a list or a detail. */
export type CellKind = "text" | "status" | "date" | "bool" | "money" | "bytes" | "number" | "list" | "code";

export interface Column {
  key: string;
  kind?: CellKind;
  /** The value in the interface's words (null: none known, the value is shown as the cloud sent it). */
  words?: (value: unknown, row: Record<string, unknown>) => string | null;
}
export type ColumnSpec = string | Column;

export const columnOf = (spec: ColumnSpec): Column => (typeof spec === "string" ? { key: spec } : spec);

const STATUS_KEY = /^(status|state|health|phase|result)$|Status$|State$/;
const DATE_KEY = /(At|Time|Date)$|^(date|time|expires|expiry)$/;
const BYTES_KEY = /(Bytes|Size)$|^(size|bytes)$/;
const MONEY_KEY = /(cost|price|amount|balance|fee|spend)$/i;
const ISO_DATE = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/;
/** Numbers that are codes, not amounts: a port, a process id, a year read digit by digit. */
const CODE_NUMBER_KEY = /^(port|pid|year|code)$|(Port|Pid|Code)$/;

/** The kind of a field's value: by the column's own kind, else by the value and the field's name. */
export function cellKind(column: Column, value: unknown): CellKind {
  if (column.kind) return column.kind;
  if (typeof value === "boolean") return "bool";
  if (Array.isArray(value)) return "list";
  if (STATUS_KEY.test(column.key) && typeof value === "string") return "status";
  if (typeof value === "string" && ISO_DATE.test(value)) return "date";
  if (DATE_KEY.test(column.key) && typeof value === "number" && value > 1e11) return "date";
  if (typeof value === "number" && BYTES_KEY.test(column.key)) return "bytes";
  if (typeof value === "number" && MONEY_KEY.test(column.key)) return "money";
  if (typeof value === "number" && CODE_NUMBER_KEY.test(column.key)) return "code";
  if (typeof value === "number") return "number";
  return "text";
}

/** A size with its unit (1024 steps). */
export function formatBytes(bytes: number, lang: string): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${new Intl.NumberFormat(lang, { maximumFractionDigits: digits }).format(value)} ${units[unit]}`;
}

/** A time in the person's own time zone. */
export function formatDate(value: string | number, lang: string, timeZone?: string): string | null {
  const at = typeof value === "number" ? new Date(value) : new Date(value);
  if (Number.isNaN(at.getTime())) return null;
  return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short", timeZone }).format(at);
}

/** An amount with its currency (the row's own, else yuan). */
export function formatMoney(amount: number, currency: unknown, lang: string): string {
  const code = typeof currency === "string" && /^[A-Z]{3}$/.test(currency) ? currency : "CNY";
  return new Intl.NumberFormat(lang, { style: "currency", currency: code }).format(amount);
}

