// The workspace's device identity towards the agent gateway: an Ed25519 key pair kept in
// local storage, and the signature of the connect request.
import * as ed from "@noble/ed25519";
import { getItem, setItem } from "../storage";

export const DEVICE_KEY = "vorlix.openclaw.device.v1";

export interface DeviceIdentity {
  /** The 32-byte Ed25519 seed, Base64URL without padding. */
  privateKey: string;
  /** The Ed25519 public key, Base64URL without padding. */
  publicKey: string;
  /** Lowercase hex SHA-256 of the public key. */
  id: string;
}

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

export const localKeyValues: KeyValueStore = {
  get: (key) => getItem("local", key),
  set: (key, value) => void setItem("local", key, value),
};

export function toBase64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Strict Base64URL without padding; null for anything else. */
export function fromBase64Url(text: string): Uint8Array | null {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (text.length % 4)) % 4);
  try {
    const binary = atob(padded);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    // Non-canonical trailing bits would let two texts name one key.
    return toBase64Url(bytes) === text ? bytes : null;
  } catch {
    return null;
  }
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export async function identityFromSeed(seed: Uint8Array): Promise<DeviceIdentity> {
  const publicKey = await ed.getPublicKeyAsync(seed);
  return { privateKey: toBase64Url(seed), publicKey: toBase64Url(publicKey), id: await sha256Hex(publicKey) };
}

function parseStored(text: string | null): DeviceIdentity | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as Partial<DeviceIdentity> | null;
    if (!value || typeof value !== "object") return null;
    const { privateKey, publicKey, id } = value;
    if (typeof privateKey !== "string" || typeof publicKey !== "string" || typeof id !== "string") return null;
    return { privateKey, publicKey, id };
  } catch {
    return null;
  }
}

const freshSeed = (): Uint8Array => crypto.getRandomValues(new Uint8Array(32));

/**
 * The stored identity when its seed re-derives the same public key and id; otherwise a new
 * seed is drawn, and the identity made from it is stored and returned.
 */
export async function loadDeviceIdentity(store: KeyValueStore = localKeyValues, drawSeed = freshSeed): Promise<DeviceIdentity> {
  const stored = parseStored(store.get(DEVICE_KEY));
  const seed = stored ? fromBase64Url(stored.privateKey) : null;
  if (stored && seed && seed.length === 32) {
    const derived = await identityFromSeed(seed);
    if (derived.publicKey === stored.publicKey && derived.id === stored.id) return derived;
  }
  const made = await identityFromSeed(drawSeed());
  store.set(DEVICE_KEY, JSON.stringify(made));
  return made;
}

/** Signs the UTF-8 text with the identity's key; Base64URL without padding. */
export async function signText(identity: DeviceIdentity, text: string): Promise<string> {
  const seed = fromBase64Url(identity.privateKey);
  if (!seed || seed.length !== 32) throw new Error("device key unusable");
  return toBase64Url(await ed.signAsync(new TextEncoder().encode(text), seed));
}
