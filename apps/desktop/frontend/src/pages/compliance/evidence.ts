// The period of an evidence package and the file it is saved as.
const DAY = /^\d{4}-\d{2}-\d{2}$/;

/** A day as a date field writes it, in the person's own calendar. */
export function dayOf(at: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

/** Why the period cannot be exported, as a key of "evidence.invalid" (null: it can). */
export function periodProblem(from: string, to: string): "fromRequired" | "toRequired" | "order" | null {
  if (!DAY.test(from)) return "fromRequired";
  if (!DAY.test(to)) return "toRequired";
  if (from > to) return "order";
  return null;
}

export const evidenceFileName = (from: string, to: string) => `evidence-package-${from}_${to}.zip`;
