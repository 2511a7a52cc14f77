// The administration pages' clients: their headers, error types, replies, the platform
// client's download, and the agent-administration client's error text.
import { afterEach, describe, expect, it, vi } from "vitest";
import { agentAdminClient, platformClient, sellerClient } from "../../src/api/boundClients";
import { AgentAdminError, ApiError, BadReplyError, NetworkError, PlatformApiError, SellerApiError } from "../../src/wire/errors";
import { failureKind } from "../../src/wire/failure";
import { isOnline, setOnline } from "../../src/api/online";

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

/** Answers every request with `reply` (or fails it with `failure`) and records what was sent. */
function cloud(reply: () => Response, failure?: unknown): Sent[] {
  const sent: Sent[] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, method: String(init.method), headers: { ...(init.headers as Record<string, string>) }, body: init.body });
    if (failure) throw failure;
    return reply();
  });
  return sent;
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const text = (status: number, body: string, type = "text/plain") => new Response(body, { status, headers: { "Content-Type": type } });

afterEach(() => {
  vi.unstubAllGlobals();
  setOnline(true);
});

const binding = { base: "https://api.test/api/v1", orgId: "org-1", token: async () => "tok" };

describe("provider-bound clients", () => {
  it("append the path to their base and send the bearer token and the organisation they were bound to", async () => {
    const sent = cloud(() => json(200, { ok: 1 }));
    expect(await sellerClient(binding).post("/sub-admins", { name: "a" })).toEqual({ ok: 1 });
    await platformClient({ ...binding, orgId: null, token: async () => null }, () => undefined).get("/platform/device-skus");
    expect(sent[0]).toMatchObject({
      url: "https://api.test/api/v1/sub-admins",
      method: "POST",
      headers: { Authorization: "Bearer tok", "X-Enterprise-Id": "org-1", "Content-Type": "application/json" },
      body: '{"name":"a"}',
    });
    // No token and no organisation: neither header.
    expect(sent[1]!.headers).toEqual({});
  });

  it.each([
    ["JSON", () => json(200, { a: 1 }), { a: 1 }],
    ["text that is not JSON", () => text(200, "plain words"), "plain words"],
    ["204", () => new Response(null, { status: 204 }), undefined],
    ["an empty body", () => text(200, ""), undefined],
  ])("read a reply of %s", async (_name, reply, expected) => {
    cloud(reply);
    expect(await sellerClient(binding).get("/x")).toEqual(expected);
  });

  it.each([
    ["seller", () => sellerClient(binding), SellerApiError, "SellerApiError"],
    ["platform", () => platformClient(binding, () => undefined), PlatformApiError, "PlatformApiError"],
  ] as const)("the %s client fails with its own error type and the main client's fields", async (_name, make, type, name) => {
    cloud(() => json(409, { error: { code: "X", message: "m" } }));
    const error = await make().delete("/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(type);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ name, status: 409, code: "X", message: "m" });
    cloud(() => json(400, { message: ["a", "b"] }));
    expect(await make().put("/x", {}).catch((e: unknown) => e)).toMatchObject({ code: "UNKNOWN", message: "a; b" });
  });

  it("a request without a reply is a network failure and turns the online flag off", async () => {
    cloud(() => json(200, {}), new TypeError("Failed to fetch"));
    const error = await sellerClient(binding).get("/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(NetworkError);
    expect(isOnline()).toBe(false);
  });

  it("the platform client's download saves the reply under its name, and an error reply fails with DOWNLOAD_FAILED", async () => {
    const saved: [string, string][] = [];
    const client = platformClient(binding, (blob, name) => void blob.text().then((t) => saved.push([name, t])));
    cloud(() => text(200, "a,b\n1,2", "text/csv"));
    await client.download("/platform/pricing-config/history", "pricing.csv");
    await vi.waitFor(() => expect(saved).toEqual([["pricing.csv", "a,b\n1,2"]]));
    cloud(() => json(403, { message: "no" }));
    const error = await client.download("/x", "x.csv").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PlatformApiError);
    expect(error).toMatchObject({ status: 403, code: "DOWNLOAD_FAILED", message: "no" });
    expect(saved).toHaveLength(1);
  });
});

describe("agent-administration client", () => {
  const client = () => agentAdminClient("https://api.test/api/v1", async () => "tok");

  it("sends only the bearer token", async () => {
    const sent = cloud(() => json(200, []));
    await client().get("/platform/openclaw/souls");
    expect(sent[0]!.headers).toEqual({ Authorization: "Bearer tok" });
    await client().post("/platform/openclaw/souls", { name: "s" });
    expect(sent[1]!.headers).toEqual({ Authorization: "Bearer tok", "Content-Type": "application/json" });
  });

  it.each([
    ["JSON", () => json(200, { a: 1 }), { a: 1 }],
    ["JSON of another JSON type", () => text(200, '{"a":2}', "application/problem+json; charset=utf-8"), { a: 2 }],
    ["a reply without a JSON content type", () => text(200, '{"looks":"like json"}', "text/plain"), '{"looks":"like json"}'],
    ["204", () => new Response(null, { status: 204 }), null],
  ])("reads %s", async (_name, reply, expected) => {
    cloud(reply);
    expect(await client().get("/x")).toEqual(expected);
  });

  it("a JSON reply that does not read is a bad reply", async () => {
    cloud(() => text(200, "{", "application/json"));
    expect(await client().get("/x").catch((e: unknown) => e)).toBeInstanceOf(BadReplyError);
  });

  it.each([
    ["a short reply", "GET", "oops", "GET /platform/openclaw/cost → 502: oops"],
    ["an empty reply", "DELETE", "", "DELETE /platform/openclaw/cost → 502: "],
    ["a reply cut at 300 characters", "POST", "x".repeat(299) + "yz", `POST /platform/openclaw/cost → 502: ${"x".repeat(299)}y`],
    ["a reply of wide characters cut whole", "PATCH", "错".repeat(301), `PATCH /platform/openclaw/cost → 502: ${"错".repeat(300)}`],
  ] as const)("an error names the request and the status: %s", async (_name, method, body, message) => {
    cloud(() => text(502, body));
    const c = client();
    const call = { GET: () => c.get("/platform/openclaw/cost"), POST: () => c.post("/platform/openclaw/cost"), DELETE: () => c.delete("/platform/openclaw/cost"), PATCH: () => c.patch("/platform/openclaw/cost") }[method];
    const error = await call().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(AgentAdminError);
    expect((error as Error).message).toBe(message);
    // The person reads the kind's words; the status decides the kind.
    expect(failureKind(error)).toBe("server");
  });
});
