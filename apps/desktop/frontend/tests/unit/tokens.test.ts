import { describe, expect, it } from "vitest";
import {
  admitsProduct,
  hasAnyScopeIn,
  isCurrent,
  isSignedIn,
  needsPeriodicRefresh,
  needsRefreshForCall,
  recordFromReply,
  scopesOf,
  type TokenRecord,
  userKeyOf,
} from "../../src/auth/rules";
import { subjectOf } from "../../src/auth/jwt";

const NOW = 1_800_000_000_000;
const b64 = (value: unknown) => Buffer.from(JSON.stringify(value)).toString("base64url");
const token = (claims: unknown) => `${b64({ alg: "none" })}.${b64(claims)}.sig`;
const record = (over: Partial<TokenRecord>): TokenRecord => ({
  accessToken: token({ sub: "u1", scopes: ["a:b:read"] }),
  refreshToken: "r",
  idToken: "",
  expiresAt: NOW + 3_600_000,
  orgId: "org1",
  scopes: ["a:b:read"],
  ...over,
});

describe("token timing", () => {
  it.each([
    ["an hour left", 3_600_000, { current: true, signedIn: true, callRefresh: false, periodic: false }],
    ["five minutes left", 300_000, { current: true, signedIn: true, callRefresh: false, periodic: true }],
    ["sixty seconds left", 60_000, { current: true, signedIn: true, callRefresh: true, periodic: true }],
    ["expired 10 s ago", -10_000, { current: true, signedIn: false, callRefresh: true, periodic: true }],
    ["expired 30 s ago", -30_000, { current: true, signedIn: false, callRefresh: true, periodic: true }],
    ["expired 31 s ago", -31_000, { current: false, signedIn: false, callRefresh: true, periodic: true }],
  ])("%s", (_name, left, want) => {
    const r = record({ expiresAt: NOW + left });
    expect(isCurrent(r, NOW)).toBe(want.current);
    expect(isSignedIn(r, NOW)).toBe(want.signedIn);
    expect(needsRefreshForCall(r, NOW)).toBe(want.callRefresh);
    expect(needsPeriodicRefresh(r, NOW)).toBe(want.periodic);
  });

  it("a token expired 10 s ago still yields its organisation and scopes", () => {
    const r = record({ expiresAt: NOW - 10_000 });
    expect(isCurrent(r, NOW) && r.orgId).toBe("org1");
    expect(scopesOf(r)).toEqual(["a:b:read"]);
  });

  it("a record without an expiry is never current", () => {
    expect(isCurrent(record({ expiresAt: Number.NaN }), NOW)).toBe(false);
  });
});

describe("user key and scopes", () => {
  it.each([
    ["subject and organisation", token({ sub: "alice" }), "o9", "alice:o9"],
    ["no organisation", token({ sub: "alice" }), "", "alice:"],
    ["unreadable token", "not-a-token", "o9", ":o9"],
    ["payload without sub", token({ name: "x" }), "o9", ":o9"],
    ["base64url payload needing padding", token({ sub: "ü✓" }), "o", "ü✓:o"],
  ])("%s", (_name, accessToken, orgId, key) => {
    expect(userKeyOf({ accessToken, orgId })).toBe(key);
  });

  it("reads scopes from the payload when the record has none", () => {
    const spaced = record({ accessToken: token({ sub: "u", scope: "x:y:read  z:w:manage" }) });
    (spaced as { scopes: unknown }).scopes = undefined;
    expect(scopesOf(spaced)).toEqual(["x:y:read", "z:w:manage"]);
    expect(subjectOf(spaced.accessToken)).toBe("u");
  });

  it.each([
    ["signed out", null, ["a"], false],
    ["no scope named", ["x"], [], true],
    ["one of several held", ["b"], ["a", "b"], true],
    ["none held", ["c"], ["a", "b"], false],
    ["empty held list, scope named", [], ["a"], false],
  ])("has any scope: %s", (_name, held, wanted, want) => {
    expect(hasAnyScopeIn(held as string[] | null, wanted as string[])).toBe(want);
  });

  it.each([
    [["launcher:seller:read"], true],
    [["platform:admin"], true],
    [["launcher:other:read", "shop:account:read"], false],
    [[], false],
  ])("product access for %j", (scopes, want) => {
    expect(admitsProduct(scopes)).toBe(want);
  });
});

describe("cloud token replies", () => {
  it.each([
    ["expires_in in seconds", { access_token: "a", refresh_token: "r", expires_in: 60, org_id: "o" }, NOW + 60_000, "", []],
    ["expires_at in milliseconds wins", { access_token: "a", refresh_token: "r", expires_in: 60, expires_at: NOW + 5, org_id: "o" }, NOW + 5, "", []],
    ["id token and scopes kept", { access_token: "a", refresh_token: "r", expires_in: 1, id_token: "i", scopes: ["s"], org_id: "o" }, NOW + 1000, "i", ["s"]],
  ])("%s", (_name, reply, expiresAt, idToken, scopes) => {
    const r = recordFromReply(reply, NOW);
    expect(r.expiresAt).toBe(expiresAt);
    expect(r.idToken).toBe(idToken);
    expect(r.scopes).toEqual(scopes);
    expect(r.orgId).toBe("o");
  });

  it("a reply without any expiry gives no finite time", () => {
    expect(Number.isFinite(recordFromReply({ access_token: "a" }, NOW).expiresAt)).toBe(false);
  });
});
