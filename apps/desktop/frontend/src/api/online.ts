// The shared online flag: true at start, set by every response of the main client and
// cleared by a request that failed without one. A return to online is announced, so that
// whatever failed while the cloud was away loads again without the person asking.
type Listener = (online: boolean) => void;
let online = true;
const listeners = new Set<Listener>();
const recovered = new Set<() => void>();

export function isOnline(): boolean {
  return online;
}

export function setOnline(next: boolean): void {
  if (next === online) return;
  online = next;
  for (const listener of [...listeners]) listener(online);
  if (online) for (const listener of [...recovered]) listener();
}

export function subscribeOnline(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Called each time the flag turns from offline back to online. */
export function onRecovered(listener: () => void): () => void {
  recovered.add(listener);
  return () => recovered.delete(listener);
}
