// The signed-in state as React sees it, re-read after every token write and sign-out
// and once a minute (a token may simply run out).
import { useSyncExternalStore } from "react";
import { currentScopes, onTokensChanged, organisationId, signedIn, storedUserKey } from "./tokens";

export interface AuthView {
  signedIn: boolean;
  userKey: string | null;
  orgId: string | null;
  scopes: string[] | null;
}

let cached: { key: string; view: AuthView } | null = null;

function subscribe(listener: () => void): () => void {
  const off = onTokensChanged(() => listener());
  const timer = setInterval(listener, 15_000);
  return () => {
    off();
    clearInterval(timer);
  };
}

function snapshot(): AuthView {
  const view: AuthView = { signedIn: signedIn(), userKey: storedUserKey(), orgId: organisationId(), scopes: currentScopes() };
  const key = JSON.stringify(view);
  if (cached?.key !== key) cached = { key, view };
  return cached.view;
}

export function useAuth(): AuthView {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

export function holdsAny(view: AuthView, scopes: readonly string[]): boolean {
  if (!view.signedIn || view.scopes === null) return false;
  return scopes.length === 0 || scopes.some((s) => view.scopes!.includes(s));
}
