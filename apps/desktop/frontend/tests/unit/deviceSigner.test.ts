// The device key's Ed25519 on engines with and without it in WebCrypto: the same keys and
// signatures either way, checked against Node's own Ed25519, and which one did the work.
import { createPrivateKey, createPublicKey, sign as nodeSign, verify as nodeVerify, webcrypto } from "node:crypto";
import { describe, expect, it } from "vitest";
import { DEVICE_KEY, ed25519, fromBase64Url, identityFromSeed, loadDeviceIdentity, signText, type KeyValueStore } from "../../src/ai/identity";

const PKCS8_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");
const nodeKey = (seed: Uint8Array) => createPrivateKey({ key: Buffer.concat([PKCS8_PREFIX, seed]), format: "der", type: "pkcs8" });
const nodePublic = (seed: Uint8Array) => Buffer.from(String(createPublicKey(nodeKey(seed)).export({ format: "jwk" }).x), "base64url");

/** Node's WebCrypto, recording the algorithms it signs with; `withoutEd25519` refuses Ed25519 keys as older engines do. */
function engine(withoutEd25519: boolean) {
  const real = webcrypto.subtle as unknown as SubtleCrypto;
  const signed: string[] = [];
  const isEd = (algorithm: AlgorithmIdentifier) => (typeof algorithm === "string" ? algorithm : algorithm.name).toLowerCase() === "ed25519";
  const subtle = {
    digest: real.digest.bind(real),
    exportKey: real.exportKey.bind(real),
    importKey: (format: string, data: BufferSource, algorithm: AlgorithmIdentifier, extractable: boolean, usages: KeyUsage[]) => {
      if (withoutEd25519 && isEd(algorithm)) return Promise.reject(new DOMException("Unrecognized name", "NotSupportedError"));
      return real.importKey(format as "pkcs8", data, algorithm, extractable, usages);
    },
    sign: (algorithm: AlgorithmIdentifier, key: CryptoKey, data: BufferSource) => {
      signed.push(typeof algorithm === "string" ? algorithm : algorithm.name);
      return real.sign(algorithm, key, data);
    },
  } as unknown as SubtleCrypto;
  return { subtle, signed };
}

function memoryStore(): KeyValueStore {
  const values = new Map<string, string>();
  return { get: (key) => values.get(key) ?? null, set: (key, value) => void values.set(key, value) };
}

const seeds = [new Uint8Array(32), new Uint8Array(32).fill(0xff), Uint8Array.from({ length: 32 }, (_, i) => i * 7 + 1)];

describe.each([
  ["the engine's own Ed25519", false, ["Ed25519"]],
  ["an engine without Ed25519 (the library's)", true, []],
])("device key with %s", (_name, withoutEd25519, engineSigns) => {
  it("derives the public key and signs as Ed25519 does", async () => {
    const { subtle, signed } = engine(withoutEd25519);
    const signer = ed25519(subtle);
    for (const seed of seeds) {
      expect(Buffer.from(await signer.publicKey(seed))).toEqual(nodePublic(seed));
      for (const text of ["", "v2|id|openclaw-control-ui|ui|operator|operator.read|1700000000123|tok|n-1", "ünï ✓"]) {
        const message = new TextEncoder().encode(text);
        const signature = await signer.sign(seed, message);
        expect(Buffer.from(signature)).toEqual(nodeSign(null, message, nodeKey(seed)));
        expect(nodeVerify(null, message, createPublicKey(nodeKey(seed)), signature)).toBe(true);
      }
    }
    expect([...new Set(signed)]).toEqual(engineSigns);
  });

  it("keeps an identity the other engine made and signs the connect text with it", async () => {
    const other = ed25519(engine(!withoutEd25519).subtle);
    const made = await identityFromSeed(seeds[2], other);
    const store = memoryStore();
    store.set(DEVICE_KEY, JSON.stringify(made));
    const { subtle } = engine(withoutEd25519);
    const signer = ed25519(subtle);
    const loaded = await loadDeviceIdentity(store, () => seeds[0], signer);
    expect(loaded).toEqual(made);
    const signature = fromBase64Url(await signText(loaded, "v2|x|1|tok|n", signer))!;
    expect(nodeVerify(null, Buffer.from("v2|x|1|tok|n"), createPublicKey(nodeKey(seeds[2])), signature)).toBe(true);
  });
});
