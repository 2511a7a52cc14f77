// What the workspace says to the agent gateway when it connects: the client description,
// the operator rights it asks for and the device signature over the server's challenge.
import { signText, type DeviceIdentity } from "./identity";

export const CLIENT_ID = "openclaw-control-ui";
export const CLIENT_MODE = "ui";
export const ROLE = "operator";
export const SCOPES = [
  "operator.read",
  "operator.write",
  "operator.admin",
  "operator.approvals",
  "operator.pairing",
  "operator.talk-secrets",
] as const;
export const CAPS = ["tool-events"] as const;
export const MIN_PROTOCOL = 3;
export const MAX_PROTOCOL = 4;
export const INVALID_CHALLENGE = "Invalid gateway device challenge";

/** What the native core reports of a running gateway; the workspace uses the WebSocket address and token. */
export interface GatewayEndpoint {
  ws_url: string;
  token: string;
  version?: string | null;
}

/** What the web view says about itself; absent values take the fixed defaults. */
export interface ClientEnvironment {
  platform?: string | null;
  userAgent?: string | null;
  language?: string | null;
}

export interface Challenge {
  nonce: string;
  ts: number;
}

export function parseChallenge(payload: unknown): Challenge | null {
  if (!payload || typeof payload !== "object") return null;
  const { nonce, ts } = payload as { nonce?: unknown; ts?: unknown };
  if (typeof nonce !== "string" || nonce.length === 0) return null;
  if (typeof ts !== "number" || !Number.isFinite(ts)) return null;
  return { nonce, ts };
}

/** The text the device key signs: "v2", device, client, mode, role, scopes, time, token and nonce, joined by "|". */
export function devicePayload(deviceId: string, token: string, challenge: Challenge): string {
  return ["v2", deviceId, CLIENT_ID, CLIENT_MODE, ROLE, SCOPES.join(","), String(challenge.ts), token, challenge.nonce].join("|");
}

export interface ConnectParams {
  minProtocol: number;
  maxProtocol: number;
  client: { id: string; mode: string; version: string; platform: string; displayName: string };
  role: string;
  scopes: string[];
  caps: string[];
  auth: { token: string };
  userAgent: string;
  locale: string;
  device: { id: string; publicKey: string; signature: string; signedAt: number; nonce: string };
}

export async function connectParams(
  endpoint: GatewayEndpoint,
  identity: DeviceIdentity,
  challenge: Challenge,
  env: ClientEnvironment = {},
): Promise<ConnectParams> {
  const signature = await signText(identity, devicePayload(identity.id, endpoint.token, challenge));
  return {
    minProtocol: MIN_PROTOCOL,
    maxProtocol: MAX_PROTOCOL,
    client: {
      id: CLIENT_ID,
      mode: CLIENT_MODE,
      version: endpoint.version || "0.1.0",
      platform: env.platform || "browser",
      displayName: "Vorlix",
    },
    role: ROLE,
    scopes: [...SCOPES],
    caps: [...CAPS],
    auth: { token: endpoint.token },
    userAgent: env.userAgent || "vorlix",
    locale: env.language || "zh-CN",
    device: { id: identity.id, publicKey: identity.publicKey, signature, signedAt: challenge.ts, nonce: challenge.nonce },
  };
}

/** The web view's own description, read once per connection. */
export function webViewEnvironment(): ClientEnvironment {
  const nav = typeof navigator === "undefined" ? null : navigator;
  return { platform: nav?.platform || null, userAgent: nav?.userAgent || null, language: nav?.language || null };
}
