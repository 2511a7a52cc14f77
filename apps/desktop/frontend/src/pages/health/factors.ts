// The weighted factors of an account's health as the cloud sends them, read for the page.

/** The five factors of an account's health, in the order the page shows them. */
export const HEALTH_FACTORS = ["fingerprint", "network", "session", "activity", "association"] as const;

export interface Factor {
  key: string;
  /** The factor's share of the score, 0 to 1. */
  weight: number | null;
  /** Its value, 0 to 100. */
  score: number | null;
}

export const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/**
 * The factors of a reply: a list of {key, weight, score} or a map from key to a score or to
 * {weight, score}. A weight above 1 is a percentage. The five come first, in their order.
 */
export function factorsOf(value: unknown): Factor[] {
  const entries: [string, unknown][] = Array.isArray(value)
    ? value.filter((f): f is Record<string, unknown> => f !== null && typeof f === "object" && typeof (f as Record<string, unknown>).key === "string").map((f) => [f.key as string, f])
    : value !== null && typeof value === "object"
      ? Object.entries(value as Record<string, unknown>)
      : [];
  const factors = entries.map(([key, v]): Factor => {
    const record = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : { score: v };
    const weight = num(record.weight);
    return { key, weight: weight === null ? null : weight > 1 ? weight / 100 : weight, score: num(record.score ?? record.value) };
  });
  const rank = (k: string) => {
    const i = (HEALTH_FACTORS as readonly string[]).indexOf(k);
    return i < 0 ? HEALTH_FACTORS.length : i;
  };
  return factors.sort((a, b) => rank(a.key) - rank(b.key));
}
