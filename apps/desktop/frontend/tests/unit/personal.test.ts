import { describe, expect, it } from "vitest";
import { IM_BIND_SIGN_IN_FIRST, notificationSwitches, NOTIFICATION_KINDS, startImBinding } from "../../src/settings/personal";

describe("notification switches", () => {
  it.each([
    ["a map", { vm_created: false, budget_alert: true, other: false }, ["vm_created"]],
    ["a map under preferences", { preferences: { account_risk: false, ip_retired: false } }, ["ip_retired", "account_risk"]],
    ["nothing saved yet", {}, []],
    ["no reply", undefined, []],
    ["a list of rows", { data: [] }, []],
  ])("%s", (_name, reply, off) => {
    const switches = notificationSwitches(reply);
    expect(Object.keys(switches)).toEqual([...NOTIFICATION_KINDS]);
    expect(NOTIFICATION_KINDS.filter((k) => !switches[k])).toEqual(off);
  });
});

describe("binding a messaging account", () => {
  const reply = (status: number, body: unknown) => async () => ({ status, body });
  it.each([
    ["a web address", reply(200, { authorizeUrl: "https://im.example/authorize?x=1" }), { url: "https://im.example/authorize?x=1" }],
    ["a refusal", reply(403, { message: "no" }), { error: "发起企业 IM 绑定失败:link init failed: 403" }],
    ["no address", reply(200, {}), { error: "发起企业 IM 绑定失败:no authorizeUrl" }],
    ["a script address", reply(200, { authorizeUrl: "javascript:alert(1)" }), { error: "发起企业 IM 绑定失败:no authorizeUrl" }],
    ["a network failure", () => Promise.reject(new TypeError("Failed to fetch")), { error: "发起企业 IM 绑定失败:Failed to fetch" }],
  ])("%s", async (_name, post, want) => {
    const sent: unknown[] = [];
    const outcome = await startImBinding("feishu", "tok", (path, token, body) => {
      sent.push([path, token, body]);
      return (post as () => Promise<{ status: number; body: unknown }>)();
    });
    expect(outcome).toEqual(want);
    expect(sent).toEqual([["/auth/sso/feishu/link/init", "tok", { app: "seller", returnTo: "/sso/result" }]]);
  });

  it("asks nothing without a token", async () => {
    let asked = false;
    const outcome = await startImBinding("wecom", null, async () => {
      asked = true;
      return { status: 200, body: {} };
    });
    expect(outcome).toEqual({ error: IM_BIND_SIGN_IN_FIRST });
    expect(asked).toBe(false);
  });
});
