import { beforeAll, describe, expect, it } from "vitest";
import { emptyDraft, firstInvalidStep, progressSteps, provisionStepWords, provisionBody, provisionEvent, validateStep, type AccountDraft } from "../../src/accounts/wizard";
import { badgeRow } from "../../src/accounts/listRules";
import { rowLabel, type SyncRow } from "../../src/sync/rules";
import { speak } from "./texts";

const filled = (): AccountDraft => ({
  ...emptyDraft(),
  name: "Alpha",
  platformId: "amazon",
  marketplace: "US",
  holder: "Acme Ltd",
  loginUsername: "alpha@example.test",
  loginPassword: "pw",
  region: "us-east",
});

describe("create-account steps", () => {
  it.each<[string, Partial<AccountDraft>, string, string]>([
    ["a name is needed", { name: "  " }, "info", "name"],
    ["a platform is needed", { platformId: "" }, "info", "platformId"],
    ["an identity holder is needed", { holder: "" }, "identity", "holder"],
    ["a remote desktop needs its address", { accountType: "remote", remoteHost: "not a host" }, "identity", "remoteHost"],
    ["an e-mail account's login is an address", { accountType: "email", loginUsername: "alpha" }, "credentials", "loginUsername"],
    ["a password is needed", { loginPassword: "" }, "credentials", "loginPassword"],
    ["a mailbox needs its password", { mailboxAddress: "box@example.test", mailboxPassword: "" }, "credentials", "mailboxPassword"],
    ["a one-time code mailbox is an address", { otpEmail: "nope" }, "credentials", "otpEmail"],
    ["a region or an exit IP", { region: "", exitIpId: "" }, "region", "region"],
    ["an existing profile must be picked", { profileMode: "existing", profileId: "" }, "profile", "profileId"],
  ])("%s", (_name, change, step, field) => {
    const draft = { ...filled(), ...change };
    expect(Object.keys(validateStep(step as never, draft))).toContain(field);
    expect(firstInvalidStep(draft)).toBe(step);
  });

  it("lets a complete draft through, with the optional fields empty or a bare exit IP for the region", () => {
    expect(firstInvalidStep(filled())).toBeNull();
    expect(firstInvalidStep({ ...filled(), region: "", exitIpId: "eip-1" })).toBeNull();
    expect(validateStep("confirm", filled())).toEqual({});
  });

  it("sends the draft trimmed, with absent optional parts as null and recovery codes split", () => {
    const body = provisionBody({ ...filled(), name: " Alpha ", recoveryCodes: "a1 b2,\nc3", mailboxAddress: "box@example.test", mailboxPassword: "m" });
    expect(body).toMatchObject({
      name: "Alpha",
      platformId: "amazon",
      accountType: "ecommerce_backend",
      identity: { holder: "Acme Ltd", remoteHost: null },
      credentials: { loginUsername: "alpha@example.test", loginPassword: "pw", mailbox: { address: "box@example.test", password: "m" }, otpEmail: null, recovery: { email: null, codes: ["a1", "b2", "c3"] } },
      region: "us-east",
      exitIpId: null,
      browserProfile: { mode: "new", browserKind: "vorlix_browser" },
    });
  });
});

describe("provisioning events", () => {
  it.each<[string, unknown, ReturnType<typeof provisionEvent>]>([
    ["the provision names", { accountId: "s1", provisionStatus: "failed", provisionError: "no IP", step: "ip", ip: null }, { accountId: "s1", status: "failed", error: "no IP", step: "ip", ip: null }],
    ["the short names", { accountId: "s1", status: "ready", error: null, ip: "203.0.113.7" }, { accountId: "s1", status: "ready", error: null, step: null, ip: "203.0.113.7" }],
    ["an error object", { accountId: "s1", status: "failed", error: { message: "quota" } }, { accountId: "s1", status: "failed", error: "quota", step: null, ip: null }],
    ["no account", { status: "ready" }, null],
    ["an unknown status", { accountId: "s1", status: "done" }, null],
    ["not an object", "ready", null],
  ])("%s", (_name, payload, expected) => {
    expect(provisionEvent(payload)).toEqual(expected);
  });

  it("lists each step once, in the order first seen", () => {
    const e = (step: string | null) => ({ accountId: "s1", status: "provisioning" as const, error: null, step, ip: null });
    expect(progressSteps([e("分配出口 IP"), e(null), e("创建浏览器环境"), e("分配出口 IP")])).toEqual(["分配出口 IP", "创建浏览器环境"]);
  });

  it("names a step the cloud gives by code in words, keeps a sentence it wrote, and never shows an unknown code", () => {
    const t = (key: string) => `«${key}»`;
    const cases: [string, string][] = [
      ["profile", "«accounts:provision.steps.profile»"],
      ["EIP", "«accounts:provision.steps.exit_ip»"],
      ["done", "«accounts:provision.steps.ready»"],
      ["allocate_warp_tunnel", "«accounts:provision.steps.other»"],
      ["分配出口 IP", "分配出口 IP"],
    ];
    for (const [step, words] of cases) expect(provisionStepWords(step, t), step).toBe(words);
  });
});

describe("the list's sync badge", () => {
  // The label speaks the interface's language: Chinese here.
  beforeAll(() => speak("zh-CN"));
  const row = (over: Partial<SyncRow>): SyncRow => ({ accountId: "a1", phase: "synced", running: true, updatedAt: 1, lastUploadedAt: 1, version: 3, ...over });
  it("never shows a running session for a browser the list knows stopped", () => {
    const stale = row({ server: { protocol: 4, live: true, onThisDevice: true, environmentId: "env-a1" } });
    expect(rowLabel(stale)).toBe("上传成功");
    const shown = badgeRow(stale, true)!;
    expect(shown.running).toBe(false);
    expect(rowLabel(shown)).toBe("可启动共享会话");
    expect(rowLabel(badgeRow(row({ running: false, server: { protocol: 4, live: true, onThisDevice: true } }), true))).not.toContain("本机共享会话运行中");
  });
  it("keeps other devices' sessions and the rows of browsers it did not stop as they are", () => {
    const elsewhere = row({ running: false, server: { protocol: 4, live: true, onThisDevice: false, liveMemberCount: 2 } });
    expect(badgeRow(elsewhere, true)).toBe(elsewhere);
    const running = row({});
    expect(badgeRow(running, false)).toBe(running);
    expect(badgeRow(undefined, true)).toBeUndefined();
  });
});
