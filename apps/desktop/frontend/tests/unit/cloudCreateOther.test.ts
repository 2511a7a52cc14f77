import { describe, expect, it } from "vitest";
import { emptySelection, type MachineSelection } from "../../src/cloud/machineSelection";
import {
  accountOf,
  createBody,
  firstAvailableZone,
  groupRegions,
  otherCredentials,
  priceParams,
  soldOutTypes,
  waitForMachine,
  waitsForMachine,
  type MachineWait,
  type WaitTimers,
} from "../../src/cloud/vmCreateOther";

const chosen = (change: Partial<MachineSelection> = {}): MachineSelection => ({
  ...emptySelection(),
  credentialId: "c",
  provider: "aws",
  region: "us-east-1",
  zone: "us-east-1b",
  instanceType: "t3.small",
  ...change,
});

describe("older creation dialog: selection", () => {
  it("offers active credentials of the providers the current dialog leaves out", () => {
    const list = [
      { id: "r", provider: "rainyun", status: "active" },
      { id: "a", provider: "aliyun" },
      { id: "t", provider: "tencent", active: true },
      { id: "aws", provider: "aws", status: "active" },
      { id: "v", provider: "vultr" },
      { id: "off", provider: "gcp", status: "disabled" },
      { id: "off2", provider: "gcp", active: false },
    ];
    expect(otherCredentials(list).map((c) => c.id)).toEqual(["aws", "v"]);
    expect(accountOf({ id: "x", provider: "aws", accountId: "acct" })).toBe("acct");
    expect(accountOf({ id: "x", provider: "aws", cloudAccountId: "acct2" })).toBe("acct2");
    expect(accountOf({ id: "x", provider: "aws", accountId: "" })).toBeUndefined();
  });

  it("groups regions by continent in the fixed order, then other continents, then those without", () => {
    const regions = [
      { code: "eu", continent: "欧洲" },
      { code: "none" },
      { code: "ant", continent: "南极洲" },
      { code: "us", continent: "北美" },
      { code: "af", continent: "非洲" },
      { code: "oc", continent: "大洋洲" },
      { code: "cn1", continent: "中国大陆" },
      { code: "jp", continent: "亚太" },
      { code: "cn2", continent: "中国大陆" },
      { code: "br", continent: "拉美" },
      { code: "ae", continent: "中东" },
    ];
    expect(groupRegions(regions).map((g) => [g.continent, g.regions.map((r) => r.code)])).toEqual([
      ["中国大陆", ["cn1", "cn2"]],
      ["亚太", ["jp"]],
      ["北美", ["us"]],
      ["欧洲", ["eu"]],
      ["拉美", ["br"]],
      ["中东", ["ae"]],
      ["非洲", ["af"]],
      ["南极洲", ["ant"]],
      ["大洋洲", ["oc"]],
      ["", ["none"]],
    ]);
    expect(groupRegions([])).toEqual([]);
  });

  it.each([
    ["the first available one", [{ code: "a", state: "sold_out" }, { code: "b", state: "available" }, { code: "c", state: "available" }], "b"],
    ["none available", [{ code: "a", state: "sold_out" }], ""],
    ["no zones", [], ""],
    ["zone ids under id", [{ id: "z9", state: "available" }], "z9"],
  ])("zone: %s", (_name, zones, want) => {
    expect(firstAvailableZone(zones)).toBe(want);
  });

  it.each([
    ["a list", { data: [{ instanceType: "a", status: "sold_out" }, { code: "b", state: "sold_out" }, { instanceType: "c", status: "available" }] }, ["a", "b"]],
    ["a bare list", [{ instanceType: "a", status: "sold_out" }, null, 3], ["a"]],
    ["a map", { a: "available", b: "sold_out" }, ["b"]],
    ["nothing", null, []],
  ])("sold-out types from %s", (_name, reply, want) => {
    expect([...soldOutTypes(reply)].sort()).toEqual(want);
  });

  it.each([
    ["postpaid with a zone", chosen(), { credentialId: "c", region: "us-east-1", instanceType: "t3.small", billingType: "postpaid", zone: "us-east-1b" }],
    [
      "prepaid for 3 months",
      chosen({ billingType: "prepaid", periodMonths: 3 }),
      { credentialId: "c", region: "us-east-1", instanceType: "t3.small", billingType: "prepaid", periodMonths: 3, zone: "us-east-1b" },
    ],
    ["no zone", chosen({ zone: "" }), { credentialId: "c", region: "us-east-1", instanceType: "t3.small", billingType: "postpaid" }],
    ["no type yet", chosen({ instanceType: "" }), null],
    ["no region yet", chosen({ region: "" }), null],
  ])("price parameters: %s", (_name, selection, want) => {
    const params = priceParams(selection);
    expect(params).toEqual(want);
    if (want) expect(Object.keys(params!)).toEqual(Object.keys(want));
  });

  it.each([
    ["postpaid", chosen(), "acct", { credentialId: "c", region: "us-east-1", zone: "us-east-1b", instanceType: "t3.small", billingType: "postpaid", name: "m", accountId: "acct" }],
    [
      "prepaid",
      chosen({ billingType: "prepaid", periodMonths: 6 }),
      "acct",
      { credentialId: "c", region: "us-east-1", zone: "us-east-1b", instanceType: "t3.small", billingType: "prepaid", billingPeriod: 6, name: "m", accountId: "acct" },
    ],
    ["no cloud account", chosen(), undefined, { credentialId: "c", region: "us-east-1", zone: "us-east-1b", instanceType: "t3.small", billingType: "postpaid", name: "m" }],
  ])("create body: %s", (_name, selection, account, want) => {
    const body = createBody(selection, "m", account);
    expect(body).toEqual(want);
    expect(Object.keys(body)).toEqual(Object.keys(want));
  });

  it.each([
    ["tencent", true],
    ["aliyun", true],
    ["aws", true],
    ["rainyun", true],
    ["vultr", false],
    ["", false],
  ])("after creating on %s the dialog waits: %s", (provider, waits) => {
    expect(waitsForMachine(provider)).toBe(waits);
  });
});

/** A manual clock: timers run when the test moves time on. */
class Clock implements WaitTimers {
  now = 0;
  private timers: { at: number; f: () => void; id: number }[] = [];
  private serial = 0;
  set = (f: () => void, ms: number) => {
    const id = ++this.serial;
    this.timers.push({ at: this.now + ms, f, id });
    return id;
  };
  clear = (h: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== h);
  };
  get pending() {
    return this.timers.length;
  }
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.now = due.at;
      due.f();
    }
    this.now = end;
    await settle();
  }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

const LIMITS = { intervalMs: 5_000, bootingAfterMs: 20_000, giveUpAfterMs: 480_000 };

function follow(refreshReplies: (() => unknown)[], dockerReplies: (() => unknown)[]) {
  const clock = new Clock();
  const asked: string[] = [];
  let open = 0;
  let most = 0;
  const ask = (what: string, replies: (() => unknown)[]) => async () => {
    asked.push(`${clock.now} ${what}`);
    open++;
    most = Math.max(most, open);
    await Promise.resolve();
    open--;
    const next = replies.length > 1 ? replies.shift()! : replies[0]!;
    return next();
  };
  const states: MachineWait[] = [];
  const stop = waitForMachine(ask("refresh", refreshReplies), ask("docker", dockerReplies), (s) => states.push(s), LIMITS, clock);
  return { clock, asked, states, stop, most: () => most, last: () => states.at(-1)! };
}

describe("older creation dialog: the wait for a new machine", () => {
  it("asks for the IP at once and every 5 s, then the proxy service, then is done", async () => {
    const w = follow(
      [() => ({ publicIpAddress: null }), () => ({}), () => ({ publicIpAddress: "198.51.100.4" })],
      [() => ({ running: false }), () => ({ running: true })],
    );
    await w.clock.advance(30_000);
    expect(w.asked).toEqual(["0 refresh", "5000 refresh", "10000 refresh", "10000 docker", "15000 docker"]);
    expect(w.last()).toEqual({ step: "done", ip: "198.51.100.4", booting: false, error: null });
    expect(w.clock.pending).toBe(0);
    expect(w.most()).toBe(1);
  });

  it("shows booting after 20 s, keeps asking after a failure, and gives up after 480 s on the IP step", async () => {
    const w = follow([() => ({}), () => Promise.reject(new Error("cloud down")), () => ({})], [() => ({ running: true })]);
    await w.clock.advance(19_999);
    expect(w.last().booting).toBe(false);
    expect(w.states.some((s) => s.error instanceof Error && s.error.message === "cloud down")).toBe(true);
    expect(w.last().error).toBeNull();
    await w.clock.advance(1);
    expect(w.last().booting).toBe(true);
    await w.clock.advance(459_999);
    expect(w.last().step).toBe("ip");
    const askedBefore = w.asked.length;
    expect(askedBefore).toBe(96);
    await w.clock.advance(1_000_000);
    expect(w.last()).toMatchObject({ step: "timeout", ip: null, booting: true });
    expect(w.asked.length).toBe(askedBefore);
    expect(w.clock.pending).toBe(0);
  });

  it("a timeout after the IP was found leaves the IP in the state (the proxy step timed out)", async () => {
    const w = follow([() => ({ publicIpAddress: "203.0.113.9" })], [() => ({ running: false })]);
    await w.clock.advance(480_000);
    expect(w.last()).toMatchObject({ step: "timeout", ip: "203.0.113.9" });
  });

  it("stopping ends the asking and the marks", async () => {
    const w = follow([() => ({})], [() => ({})]);
    await w.clock.advance(5_000);
    w.stop();
    const seen = w.states.length;
    await w.clock.advance(1_000_000);
    expect(w.asked).toEqual(["0 refresh", "5000 refresh"]);
    expect(w.states.length).toBe(seen);
    expect(w.clock.pending).toBe(0);
  });
});
