import i18next from "i18next";
import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/wire/errors";
import {
  applyCapabilities,
  defaultRequest,
  networkProblem,
  offeredCredentials,
  parsePending,
  pendingKey,
  pollOperation,
  progressView,
  Purchaser,
  requestBody,
  requestForCredential,
  type Operation,
  type PendingSubmission,
} from "../../src/cloud/vmCreate";
import { quoteView } from "../../src/cloud/quoteWords";
import { speak } from "./texts";
import { countDataRows, importFinished, overLimit, TEMPLATE_TEXT, MAX_ROWS } from "../../src/imports/buyerMailbox";

describe("creation request", () => {
  it("starts from the defaults and resets on a credential", () => {
    const rainyun = requestForCredential({ id: "c1", provider: "rainyun" });
    expect(rainyun).toEqual({ ...defaultRequest(), credentialId: "c1", provider: "rainyun", bandwidthBilling: "bandwidth", billingType: "prepaid" });
    expect(requestForCredential({ id: "c2", provider: "aliyun" }).billingType).toBe("postpaid");
  });

  it.each([
    [
      "rainyun prepaid with auto-renewal",
      { provider: "rainyun", billingType: "prepaid", autoRenew: true, periodMonths: 3, zone: "", ipFlags: "home_ip", ipCount: 2 },
      {
        credentialId: "c", region: "r", instanceType: "t", billingType: "prepaid", periodMonths: 3, autoRenew: true, systemDiskGiB: 40,
        network: { kind: "rainyun", ipType: "IPv4", ipFlags: "home_ip", ipCount: 2 },
      },
    ],
    [
      "aliyun postpaid with a zone and an existing network",
      { provider: "aliyun", billingType: "postpaid", autoRenew: true, zone: "z1", existingNetwork: { vpcId: "v" }, bandwidthBilling: "bandwidth", bandwidthMbps: 20 },
      {
        existingNetwork: { vpcId: "v" }, credentialId: "c", region: "r", zone: "z1", instanceType: "t", billingType: "postpaid", autoRenew: false,
        systemDiskGiB: 40, network: { kind: "eip", ipCount: 1, billing: "bandwidth", bandwidthMbps: 20 },
      },
    ],
  ])("body: %s", (_name, change, want) => {
    const body = requestBody({ ...defaultRequest(), credentialId: "c", region: "r", instanceType: "t", ...(change as object) });
    expect(body).toEqual(want);
    expect(Object.keys(body)).toEqual(Object.keys(want));
  });

  it("offers active credentials of the three providers only", () => {
    const list = [
      { id: "1", provider: "rainyun", status: "active" },
      { id: "2", provider: "aws", status: "active" },
      { id: "3", provider: "tencent", status: "disabled" },
      { id: "4", provider: "aliyun" },
    ];
    expect(offeredCredentials(list).map((c) => c.id)).toEqual(["1", "4"]);
  });
});

describe("capabilities and the network check", () => {
  const base = { ...defaultRequest(), provider: "rainyun", ipFlags: "home_ip", ipCount: 3, systemDiskGiB: 40 };
  it.each([
    ["type kept when offered", { ipTypes: ["", "home_ip"], maxIpCount: 5, systemDiskMin: 60 }, "home_ip", 3, 60],
    ["notice empties the type", { ipTypes: ["native"], networkNotice: "n", maxIpCount: 2 }, "", 2, 40],
    ["first offered type", { ipTypes: ["native", "sz_txip"], maxIpCount: 1 }, "native", 1, 40],
    ["nothing offered", { ipTypes: [] }, "", 3, 40],
  ])("%s", (_name, caps, flags, count, disk) => {
    const next = applyCapabilities(base, caps);
    expect([next.ipFlags, next.ipCount, next.systemDiskGiB]).toEqual([flags, count, disk]);
  });

  it.each([
    ["capabilities missing", base, null, "正在加载公网配置"],
    ["blocked", base, { purchaseBlockedReason: "余额不足", ipTypes: ["home_ip"], maxIpCount: 5 }, "余额不足"],
    ["line not offered with notice", base, { ipTypes: ["native"], networkNotice: "该地域仅原生 IP", maxIpCount: 5 }, "该地域仅原生 IP"],
    ["line not offered", base, { ipTypes: ["native"], maxIpCount: 5 }, "请选择该线路支持的公网 IP 类型"],
    ["3 IPs over a maximum of 2", base, { ipTypes: ["home_ip"], maxIpCount: 2 }, "公网 IP 数量须为 1–2"],
    ["0 IPs", { ...base, ipCount: 0 }, { ipTypes: ["home_ip"], maxIpCount: 2 }, "公网 IP 数量须为 1–2"],
    ["fractional count", { ...base, ipCount: 1.5 }, { ipTypes: ["home_ip"], maxIpCount: 2 }, "公网 IP 数量须为 1–2"],
    ["at the maximum", { ...base, ipCount: 2 }, { ipTypes: ["home_ip"], maxIpCount: 2 }, null],
    ["other providers always pass", { ...base, provider: "aliyun" }, null, null],
  ])("%s", (_name, request, caps, want) => {
    expect(networkProblem(request, caps)).toBe(want);
  });
});

describe("pending submission", () => {
  it.each([
    [null, null],
    ["not json", null],
    ['{"quoteId":"q","requestId":"r"}', null],
    ['{"quoteId":"q","requestId":1,"name":"n"}', null],
    ['{"quoteId":"q","requestId":"r","name":""}', { quoteId: "q", requestId: "r", name: "" }],
  ])("%s", (raw, want) => {
    expect(parsePending(raw)).toEqual(want);
  });

  it("keys by user key and organisation", () => {
    expect(pendingKey("u:o", "o")).toBe("vorlix:vm-pending:u:o:o");
  });

  function harness(outcomes: (() => Promise<unknown>)[]) {
    const map = new Map<string, string>();
    const sent: PendingSubmission[] = [];
    const store = { get: (k: string) => map.get(k) ?? null, set: (k: string, v: string) => void map.set(k, v), remove: (k: string) => void map.delete(k) };
    const post = (s: PendingSubmission) => {
      sent.push(s);
      return outcomes.shift()!();
    };
    return { map, sent, purchaser: () => new Purchaser(store, "k", post) };
  }
  const fresh = { quoteId: "q1", requestId: "r1", name: "vm" };

  it("a double press sends once", async () => {
    let resolve!: (v: unknown) => void;
    const h = harness([() => new Promise((r) => (resolve = r))]);
    const p = h.purchaser();
    const a = p.submit(fresh);
    const b = p.submit({ ...fresh, requestId: "r2" });
    expect(h.map.get("k")).toBe(JSON.stringify(fresh));
    resolve({ id: "op1" });
    expect(await a).toEqual(await b);
    expect(h.sent).toEqual([fresh]);
    expect(h.map.has("k")).toBe(false);
  });

  it("a lost reply keeps the submission and the next purchaser sends it again", async () => {
    const h = harness([() => Promise.reject(new TypeError("Failed to fetch")), () => Promise.resolve({ id: "op1" })]);
    const first = await h.purchaser().submit(fresh);
    expect(first).toMatchObject({ ok: false, cleared: false });
    const second = h.purchaser();
    expect(second.pending()).toEqual(fresh);
    await second.submit({ ...fresh, quoteId: "q2", requestId: "r2" });
    expect(h.sent.map((s) => s.requestId)).toEqual(["r1", "r1"]);
  });

  it.each([
    [400, true],
    [404, true],
    [409, true],
    [500, false],
    [403, false],
  ])("refusal %i clears: %s", async (status, cleared) => {
    const h = harness([() => Promise.reject(new ApiError(status, "X", "m"))]);
    expect(await h.purchaser().submit(fresh)).toMatchObject({ ok: false, cleared });
    expect(h.map.has("k")).toBe(!cleared);
  });
});

describe("operation progress", () => {
  it.each([
    ["creating", 0, "正在准备 VM", 20, false, false],
    ["provisioning", 1, "正在准备 VM", 40, false, false],
    ["network", 1, "正在准备 VM", 40, false, false],
    ["agent", 2, "正在准备 VM", 60, false, false],
    ["checking", 3, "正在准备 VM", 80, false, false],
    ["ready", 4, "VM 已就绪", 100, false, false],
    ["something-new", 2, "正在准备 VM", 60, false, false],
    ["failed", 2, "创建需要处理", 60, true, true],
    ["needs-review", 2, "创建需要处理", 60, true, true],
    ["network-review", 2, "创建需要处理", 60, true, true],
    ["deleted", 2, "创建需要处理", 60, true, false],
  ])("%s", (status, phase, title, bar, warning, retry) => {
    expect(progressView(status)).toEqual({ phase, title, bar, warning, retry });
  });

  it("polls one request at a time and stops once ready", async () => {
    const statuses = ["creating", "agent", "ready"];
    const timers: (() => void)[] = [];
    let asked = 0;
    let open = 0;
    let most = 0;
    const seen: string[] = [];
    pollOperation(
      async () => {
        open++;
        most = Math.max(most, open);
        await Promise.resolve();
        open--;
        return { id: "op", status: statuses[asked++] } as Operation;
      },
      (op) => seen.push(op.status!),
      () => {},
      5_000,
      { set: (f) => timers.push(f), clear: () => {} },
    );
    for (let i = 0; i < 10; i++) {
      await new Promise((r) => setTimeout(r, 0));
      timers.shift()?.();
    }
    expect(seen).toEqual(["creating", "agent", "ready"]);
    expect(asked).toBe(3);
    expect(most).toBe(1);
    expect(timers).toEqual([]);
  });

  it("stops on deleted and when stopped, and keeps asking after a failed request", async () => {
    const timers: (() => void)[] = [];
    const answers: (() => Promise<Operation>)[] = [() => Promise.reject(new Error("down")), () => Promise.resolve({ id: "op", status: "deleted" })];
    const errors: unknown[] = [];
    pollOperation(() => answers.shift()!(), () => {}, (e) => errors.push(e), 5_000, { set: (f) => timers.push(f), clear: () => {} });
    for (let i = 0; i < 6; i++) {
      await new Promise((r) => setTimeout(r, 0));
      timers.shift()?.();
    }
    expect(errors).toHaveLength(1);
    expect(answers).toHaveLength(0);
    expect(timers).toEqual([]);

    let calls = 0;
    const cleared: unknown[] = [];
    const stop = pollOperation(async () => (calls++, { id: "op", status: "creating" }), () => {}, () => {}, 5_000, {
      set: () => "h",
      clear: (h) => cleared.push(h),
    });
    await new Promise((r) => setTimeout(r, 0));
    stop();
    expect(calls).toBe(1);
    expect(cleared).toEqual(["h"]);
  });
});

describe("buyer mailbox import", () => {
  it("template bytes", () => {
    expect(TEMPLATE_TEXT.split("\n")[0]).toBe("buyer_account_id,login_email,auth_mode,password,provider_hint");
    expect(TEMPLATE_TEXT.charCodeAt(0)).not.toBe(0xfeff);
    expect(countDataRows(TEMPLATE_TEXT)).toBe(2);
  });

  it.each([
    ["", 0],
    ["h\n", 0],
    ["h\r\na\r\nb", 2],
    ["\uFEFFh\na\n\n\nb\n", 2],
    ['h\n"multi\nline",x\nc\n', 2],
  ])("rows of %j", (text, rows) => {
    expect(countDataRows(text)).toBe(rows);
  });

  it("refuses only above the limit", () => {
    const file = (rows: number) => "h\n" + "a,b\n".repeat(rows);
    expect(overLimit(file(MAX_ROWS))).toBe(false);
    expect(overLimit(file(MAX_ROWS + 1))).toBe(true);
  });

  it.each([
    [{ ok: 2, failed: 1, probing: 0, pending: 0 }, true],
    [{ ok: 2, failed: 1, probing: 1, pending: 0 }, false],
    [{ ok: 0, failed: 0, probing: 0, pending: 3 }, false],
    [{}, true],
  ])("finished %j", (counts, done) => {
    expect(importFinished({ counts })).toBe(done);
  });
});

describe("a price reply in the person's words", () => {
  const fixed = (lang: "zh-CN" | "en-US") => (key: string, options: Record<string, unknown> = {}) => i18next.getFixedT(lang)(key, options);

  it.each<[string, "zh-CN" | "en-US", Record<string, unknown>, [string, string][], string | null]>([
    [
      "the older dialog's prepaid price",
      "zh-CN",
      { currency: "USD", billing: "prepaid", total: 30 },
      [["币种", "美元"], ["计费方式", "包年包月"], ["合计", "US$30.00"]],
      null,
    ],
    [
      "an hourly price keeps its places",
      "en-US",
      { currency: "USD", billing: "postpaid", total: 0.021 },
      [["Currency", "US Dollar"], ["Billing", "Pay as you go"], ["Total", "$0.021"]],
      null,
    ],
    [
      "a quote: its number as the cloud sent it, the request it was made for left out",
      "zh-CN",
      { quoteId: "quote-7", currency: "CNY", total: 128.5, request: { region: "cn-hk" } },
      [["报价编号", "quote-7"], ["币种", "人民币"], ["合计", "¥128.50"]],
      null,
    ],
    [
      "a period and renewal",
      "en-US",
      { billingType: "PREPAID", periodMonths: 3, autoRenew: false },
      [["Billing", "Monthly subscription"], ["Period", "3 months"], ["Auto-renew", "No"]],
      null,
    ],
    [
      "a billing without words reads neutrally, its word behind the details",
      "zh-CN",
      { billing: "spot", total: 1 },
      [["计费方式", "其他计费方式"], ["合计", "¥1.00"]],
      "billing: spot",
    ],
    [
      "fields without words and values that do not read stay behind the details",
      "zh-CN",
      { total: "free", taxRate: 0.06, breakdown: { cpu: 1 }, periodMonths: 0, note: null },
      [],
      'total: free\ntaxRate: 0.06\nbreakdown: {"cpu":1}\nperiodMonths: 0',
    ],
  ])("%s", async (_name, lang, reply, rows, other) => {
    await speak(lang);
    const view = quoteView(reply, fixed(lang), lang);
    expect(view.rows.map((r) => [r.label, r.text.replace(/\u00a0/g, " ")])).toEqual(rows);
    expect(view.other).toBe(other);
    // No row shows a reply's key or its raw value as the label.
    for (const row of view.rows) expect(Object.keys(reply)).not.toContain(row.label);
  });

  it("nothing to show for no reply", () => {
    expect(quoteView(null, fixed("zh-CN"), "zh-CN")).toEqual({ rows: [], other: null });
  });
});
