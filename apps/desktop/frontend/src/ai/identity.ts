// The workspace's device identity towards the agent gateway: an Ed25519 key pair kept in
// local storage, and the signature of the connect request. Keys and signatures come from
// the web view's own WebCrypto where it has Ed25519, else from @noble/ed25519; both give
// the same bytes (Ed25519 signatures are deterministic).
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

// PKCS #8 wrapping of a 32-byte Ed25519 seed (RFC 8410), the form WebCrypto imports.
const PKCS8_ED25519_PREFIX = [0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20];

/** The seed as a WebCrypto signing key; null where the engine has no Ed25519. */
async function webCryptoKey(seed: Uint8Array, subtle: SubtleCrypto | undefined): Promise<CryptoKey | null> {
  if (!subtle) return null;
  const der = new Uint8Array(PKCS8_ED25519_PREFIX.length + seed.length);
  der.set(PKCS8_ED25519_PREFIX);
  der.set(seed, PKCS8_ED25519_PREFIX.length);
  try {
    return await subtle.importKey("pkcs8", der, { name: "Ed25519" }, true, ["sign"]);
  } catch {
    return null;
  }
}

/** Ed25519 public keys and signatures from a seed. */
export interface Ed25519 {
  publicKey(seed: Uint8Array): Promise<Uint8Array>;
  sign(seed: Uint8Array, message: Uint8Array): Promise<Uint8Array>;
}

/**
 * Ed25519 of the engine's WebCrypto (`subtle`, looked up at each use when not given), with
 * @noble/ed25519 wherever WebCrypto cannot do the step.
 */
export function ed25519(subtle?: SubtleCrypto): Ed25519 {
  const engine = () => subtle ?? globalThis.crypto?.subtle;
  return {
    async publicKey(seed) {
      const s = engine();
      const key = await webCryptoKey(seed, s);
      if (key && s) {
        try {
          const x = (await s.exportKey("jwk", key)).x;
          const bytes = x ? fromBase64Url(x) : null;
          if (bytes && bytes.length === 32) return bytes;
        } catch {
          // falls through to the library
        }
      }
      return ed.getPublicKeyAsync(seed);
    },
    async sign(seed, message) {
      const s = engine();
      const key = await webCryptoKey(seed, s);
      if (key && s) {
        try {
          return new Uint8Array(await s.sign({ name: "Ed25519" }, key, message as BufferSource));
        } catch {
          // falls through to the library
        }
      }
      return ed.signAsync(message, seed);
    },
  };
}

const platformEd25519 = ed25519();

export async function identityFromSeed(seed: Uint8Array, signer: Ed25519 = platformEd25519): Promise<DeviceIdentity> {
  const publicKey = await signer.publicKey(seed);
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
export async function loadDeviceIdentity(
  store: KeyValueStore = localKeyValues,
  drawSeed = freshSeed,
  signer: Ed25519 = platformEd25519,
): Promise<DeviceIdentity> {
  const stored = parseStored(store.get(DEVICE_KEY));
  const seed = stored ? fromBase64Url(stored.privateKey) : null;
  if (stored && seed && seed.length === 32) {
    const derived = await identityFromSeed(seed, signer);
    if (derived.publicKey === stored.publicKey && derived.id === stored.id) return derived;
  }
  const made = await identityFromSeed(drawSeed(), signer);
  store.set(DEVICE_KEY, JSON.stringify(made));
  return made;
}

/** Signs the UTF-8 text with the identity's key; Base64URL without padding. */
export async function signText(identity: DeviceIdentity, text: string, signer: Ed25519 = platformEd25519): Promise<string> {
  const seed = fromBase64Url(identity.privateKey);
  if (!seed || seed.length !== 32) throw new Error("device key unusable");
  return toBase64Url(await signer.sign(seed, new TextEncoder().encode(text)));
}
