// Reading a token's payload. The signature is the cloud's to check; the front end only
// reads the claims it shows and decides on (subject, scopes, organisations).
export type Claims = Record<string, unknown>;

function base64UrlDecode(part: string): string {
  const padded = part.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (part.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

export function decodeClaims(token: string | null | undefined): Claims | null {
  if (!token) return null;
  const parts = token.split(".");
  if (parts.length < 2 || !parts[1]) return null;
  try {
    const claims: unknown = JSON.parse(base64UrlDecode(parts[1]));
    return claims !== null && typeof claims === "object" && !Array.isArray(claims) ? (claims as Claims) : null;
  } catch {
    return null;
  }
}

/** The token's "sub", or "" when the token cannot be read. */
export function subjectOf(token: string | null | undefined): string {
  const sub = decodeClaims(token)?.sub;
  return typeof sub === "string" ? sub : "";
}

/** Scopes from the payload's "scopes" list or its space-separated "scope". */
export function payloadScopes(token: string | null | undefined): string[] | null {
  const claims = decodeClaims(token);
  if (!claims) return null;
  if (Array.isArray(claims.scopes)) return claims.scopes.filter((s): s is string => typeof s === "string");
  if (typeof claims.scope === "string") return claims.scope.split(/\s+/).filter(Boolean);
  return null;
}
