// The real-time channel's own reconnect delay: 2 s, doubling up to 60 s, back to 2 s
// after every successful connect.
export const FIRST_DELAY_MS = 2_000;
export const MAX_DELAY_MS = 60_000;

export function nextDelay(previous: number | null): number {
  if (previous === null) return FIRST_DELAY_MS;
  return Math.min(previous * 2, MAX_DELAY_MS);
}
