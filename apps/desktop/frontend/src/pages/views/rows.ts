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
