import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  assistanceText,
  liveText,
  mergeRows,
  offersAssistRetry,
  offersHandoverReopen,
  ownershipText,
  recoveryBlocked,
  recoveryProblem,
  rowLabel,
  rowTone,
  serverLine,
  serverReadPlan,
  sortRows,
  statusOutdated,
  summary,
  withServerStatus,
  type ServerStatus,
  type SyncRow,
} from "../../src/sync/rules";
import { speak } from "./texts";

// The rules speak the "sync" texts of the interface's language: Chinese unless a case says otherwise.
beforeAll(() => speak("zh-CN"));

const row = (fields: Partial<SyncRow> = {}): SyncRow => ({ accountId: "a", phase: "closed", running: false, updatedAt: 1, ...fields });
const status = (fields: Partial<ServerStatus> = {}): ServerStatus => ({ protocol: 4, epoch: 3, version: 5, live: true, onThisDevice: true, ...fields });
const running = (phase: string, fields: Partial<SyncRow> = {}) => row({ running: true, phase, ...fields });
const confirmed = { version: 2, lastUploadedAt: 10, lastRestoredAt: 10, lastConfirmedAt: 10 };

describe("row label and tone", () => {
  it.each<[string, SyncRow | null, string, string]>([
    ["no row", null, "会话未确认", "default"],
    ["closed, cloud status unread", row({ serverUnavailable: true }), "服务器状态暂不可用", "warning"],
    ["closed, live here", row({ server: status() }), "本机共享会话运行中", "success"],
    ["closed, live here with three members", row({ server: status({ liveMemberCount: 3 }) }), "本机共享会话运行中 · 共 3 个成员", "success"],
    ["closed, live elsewhere", row({ server: status({ onThisDevice: false, liveMemberCount: 0 }) }), "1 个其他设备共享会话运行中", "success"],
    ["closed, hand-over pending", row({ server: status({ live: false, handoffPending: true, environmentId: "e" }) }), "已关闭·尚未完成移交", "warning"],
    ["closed, environment ready", row({ server: status({ live: false, environmentId: "e" }) }), "可启动共享会话", "success"],
    ["closed, no environment", row({ server: status({ live: false }) }), "浏览器已关闭", "default"],
    ["closed, nothing read", row(), "浏览器已关闭", "default"],
    ["paused by the row", running("synced", { syncPaused: true, ...confirmed }), "管理员暂停同步", "warning"],
    ["paused by the cloud", running("uploading", { server: status({ syncPaused: true }) }), "管理员暂停同步", "warning"],
    ["skipped cookies", running("synced", { skippedCookieCount: 2, ...confirmed }), "部分会话已同步", "warning"],
    ["synced with a version but no upload time", running("synced", { version: 4 }), "等待确认", "default"],
    ["synced without a version", running("synced", { lastUploadedAt: 9 }), "等待确认", "default"],
    ["restored without a restore time", running("restored", { version: 4, lastUploadedAt: 9 }), "等待确认", "default"],
    ["verified without a confirmation time", running("verified", { version: 4, lastRestoredAt: 9 }), "等待确认", "default"],
    ["synced and confirmed", running("synced", confirmed), "上传成功", "success"],
    ["restored and confirmed", running("restored", confirmed), "恢复成功", "success"],
    ["verified and confirmed", running("verified", confirmed), "核对一致", "success"],
    ["version 0 counts as a version", running("synced", { version: 0, lastUploadedAt: 9 }), "上传成功", "success"],
    ["local only", running("local_only"), "浏览器可用 · 云同步暂停", "warning"],
    ["lease lost", running("lease_lost"), "运行会话已失效", "warning"],
    ["binding conflict", running("binding_conflict"), "浏览器归属冲突", "warning"],
    ["binding pending", running("binding_pending"), "浏览器归属待确认", "warning"],
    ["admin paused phase", running("admin_paused"), "管理员暂停同步", "warning"],
    ["error", running("error"), "同步失败", "danger"],
    ["blocked", running("blocked"), "同步已暂停", "danger"],
    ["fetching", running("fetching"), "拉取会话中", "primary"],
    ["restoring", running("restoring"), "恢复中", "primary"],
    ["pending", running("pending"), "等待上传", "primary"],
    ["uploading", running("uploading"), "上传中", "primary"],
    ["checking", running("checking"), "核对中", "primary"],
    ["unchanged", running("unchanged"), "本地无变化", "default"],
    ["bound", running("bound"), "浏览器归属已确认", "default"],
    ["local", running("local"), "本地使用中", "default"],
    ["empty", running("empty"), "暂无会话", "warning"],
    ["disabled", running("disabled"), "临时模式不上传", "default"],
    ["an unknown phase", running("warp"), "会话未确认", "default"],
  ])("%s", (_name, r, label, tone) => {
    expect(rowLabel(r)).toBe(label);
    expect(rowTone(r)).toBe(tone);
  });
});

describe("live text", () => {
  it.each<[Partial<ServerStatus>, string]>([
    [{}, "本机共享会话运行中"],
    [{ liveMemberCount: 2 }, "本机共享会话运行中 · 共 2 个成员"],
    [{ liveMemberCount: 0 }, "本机共享会话运行中"],
    [{ onThisDevice: false, liveMemberCount: 4 }, "4 个其他设备共享会话运行中"],
    [{ onThisDevice: false, liveMemberCount: null }, "1 个其他设备共享会话运行中"],
    [{ live: false, handoffPending: true, environmentId: "e" }, "尚未完成移交"],
    [{ live: false, environmentId: "e" }, "可启动共享会话"],
    [{ live: false }, "尚未建立环境"],
  ])("%j", (fields, text) => {
    expect(liveText(status(fields))).toBe(text);
  });
});

describe("summary button", () => {
  const synced = running("synced", confirmed);
  it.each<[string, SyncRow[], boolean, boolean, string, string, boolean]>([
    ["offline wins", [running("error")], true, false, "网络已断开", "danger", false],
    ["store unavailable", [synced], false, true, "同步状态不可用", "warning", false],
    ["a failed running row with a busy one", [running("error"), running("uploading"), synced], false, false, "1 个账号同步失败", "danger", true],
    ["a failed row that no longer runs counts nowhere", [row({ phase: "error" })], false, false, "会话同步", "default", false],
    ["attention from phases, cloud marks and unread status", [running("lease_lost"), row({ server: status({ live: false, handoffPending: true }) }), row({ serverUnavailable: true }), synced], false, false, "3 个账号待处理", "warning", false],
    ["attention with a busy row", [running("local_only"), running("fetching")], false, false, "1 个账号待处理", "warning", true],
    ["busy rows", [running("uploading"), running("checking"), synced], false, false, "2 个账号同步中", "primary", true],
    ["confirmed rows", [synced, synced, running("unchanged")], false, false, "2 个账号已确认", "success", false],
    ["nothing to tell", [row()], false, false, "会话同步", "default", false],
    ["no rows", [], false, false, "会话同步", "default", false],
  ])("%s", (_name, rows, offline, unavailable, text, tone, spinner) => {
    const s = summary(rows, offline, unavailable);
    expect([s.text, s.tone, s.spinner, s.count]).toEqual([text, tone, spinner, rows.length]);
  });
});

describe("cloud status joined to a row", () => {
  it.each<[string, SyncRow, ServerStatus | null, Partial<SyncRow>]>([
    ["no status read", running("synced"), null, { serverUnavailable: true, phase: "synced", running: true }],
    ["another epoch closes a running row", running("synced", { runtimeEpoch: 2, browserBound: true, assistance: "running", assistanceReason: "r", error: "e" }), status({ epoch: 3 }),
      { running: false, browserBound: false, phase: "closed", assistance: "stopped", assistanceReason: null, error: null }],
    ["the same epoch as text and number", running("synced", { runtimeEpoch: "3", browserBound: true }), status({ epoch: 3 }), { running: true, phase: "synced", browserBound: true }],
    ["live elsewhere loses the lease", running("synced", { browserBound: true }), status({ onThisDevice: false }), { phase: "lease_lost", browserBound: false }],
    ["not live loses the lease", running("synced"), status({ live: false }), { phase: "lease_lost" }],
    ["member runtime id on this device", running("synced", { memberRuntimeId: "m1" }), status({ onThisDevice: false, thisDeviceRuntimeIds: ["m1"] }), { phase: "synced" }],
    ["member runtime id not on this device", running("synced", { memberRuntimeId: "m2" }), status({ onThisDevice: true, thisDeviceRuntimeIds: ["m1"] }), { phase: "lease_lost" }],
    ["a closed row is left closed", row({ phase: "closed" }), status({ onThisDevice: false }), { phase: "closed", running: false }],
  ])("%s", (_name, r, s, expected) => {
    const joined = withServerStatus(r, s);
    expect(joined).toMatchObject(expected);
    if (s) expect(joined.server).toBe(s);
  });

  it("an epoch-closed row shows as closed in its details, a lease-lost one as lost", () => {
    const closed = withServerStatus(running("synced", { runtimeEpoch: 1 }), status({ epoch: 2, live: false }));
    expect(ownershipText(closed)).toBe("浏览器已关闭");
    const lost = withServerStatus(running("synced"), status({ onThisDevice: false }));
    expect([rowLabel(lost), rowTone(lost)]).toEqual(["运行会话已失效", "warning"]);
  });
});

describe("rows, order and refresh plan", () => {
  it("registered accounts get default rows under their previous rows; native rows overlay", () => {
    const rows = mergeRows(
      [{ id: "a", name: "Shop A", browserProfileId: "p-a" }, { id: "b" }],
      [row({ accountId: "a", server: status(), updatedAt: 5 })],
      [row({ accountId: "c", phase: "synced", running: true, updatedAt: 9 })],
    );
    expect(rows).toEqual([
      { accountId: "a", accountName: "Shop A", profileId: "p-a", phase: "closed", running: false, updatedAt: 5, server: status() },
      { accountId: "b", accountName: "b", profileId: "", phase: "closed", running: false, updatedAt: 0 },
      { accountId: "c", phase: "synced", running: true, updatedAt: 9 },
    ]);
  });

  it("sorts failed and attention first, busy next, then newest first", () => {
    const order = sortRows([
      row({ accountId: "old", updatedAt: 1 }),
      running("uploading", { accountId: "busy", updatedAt: 2 }),
      row({ accountId: "new", updatedAt: 9 }),
      running("lease_lost", { accountId: "lost", updatedAt: 0 }),
      running("error", { accountId: "err", updatedAt: 3 }),
    ]).map((r) => r.accountId);
    expect(order).toEqual(["err", "lost", "busy", "new", "old"]);
  });

  it.each([
    ["forced", { force: true, lastFullOwner: "o", lastFullAt: 1000 }, { full: true, needed: true }],
    ["another owner", { force: false, lastFullOwner: "x", lastFullAt: 1000 }, { full: true, needed: true }],
    ["never read", { force: false, lastFullOwner: null, lastFullAt: null }, { full: true, needed: true }],
    ["five minutes on", { force: false, lastFullOwner: "o", lastFullAt: 1000 - 300_000 }, { full: true, needed: true }],
    ["just under five minutes, all read", { force: false, lastFullOwner: "o", lastFullAt: 1001 - 300_000 }, { full: false, needed: false }],
  ])("server read plan: %s", (_name, input, expected) => {
    expect(serverReadPlan({ owner: "o", now: 1000, ...input }, [row({ accountId: "a", server: status() }), row({ accountId: "b", serverUnavailable: true })], ["a", "b"])).toEqual(expected);
  });

  it.each<[string, Partial<SyncRow>, boolean]>([
    ["the status's own epoch", { runtimeEpoch: 3, server: status(), serverReadAtEpoch: 3 }, false],
    ["the status's epoch as text", { runtimeEpoch: "3", server: status(), serverReadAtEpoch: 3 }, false],
    ["a new epoch since the read", { runtimeEpoch: 4, server: status(), serverReadAtEpoch: 3 }, true],
    ["an epoch where the read had none", { runtimeEpoch: 4, server: status(), serverReadAtEpoch: null }, true],
    ["a status kept from before reads were tracked", { runtimeEpoch: 4, server: status() }, true],
    ["the epoch a fresh read already found different", { runtimeEpoch: 4, server: status(), serverReadAtEpoch: 4 }, false],
    ["no epoch", { runtimeEpoch: null, server: status(), serverReadAtEpoch: 3 }, false],
    ["an empty epoch", { runtimeEpoch: "", server: status() }, false],
    ["epoch 0 against epoch 3", { runtimeEpoch: 0, server: status(), serverReadAtEpoch: 3 }, true],
    ["no status kept", { runtimeEpoch: 4, serverUnavailable: true, serverReadAtEpoch: 3 }, false],
  ])("a kept cloud status is outdated: %s", (_name, fields, expected) => {
    expect(statusOutdated(running("synced", fields))).toBe(expected);
  });

  it("a registered row without a status or mark needs a partial read", () => {
    const plan = serverReadPlan({ force: false, owner: "o", lastFullOwner: "o", lastFullAt: 900, now: 1000 }, [row({ accountId: "a" })], ["a"]);
    expect(plan).toEqual({ full: false, needed: true });
  });
});

describe("panel details and actions", () => {
  it.each([
    ["starting", "登录辅助启动中"],
    ["running", "登录辅助运行中"],
    ["paused", "登录辅助已暂停"],
    ["stopped", "登录辅助已停止"],
    [null, "登录辅助已停止"],
    ["waiting", "登录辅助状态未知"],
  ])("assistance %s", (value, text) => {
    expect(assistanceText(value)).toBe(text);
  });

  it("server lines", () => {
    expect(serverLine(row({ serverUnavailable: true }))).toBe("服务器状态暂不可用");
    expect(serverLine(row())).toBe("服务器状态尚未读取");
    expect(serverLine(row({ server: status({ version: 7, live: false }) }))).toBe("云端 v7 · 上传 尚无上传回执 · 尚未建立环境");
  });

  it("offers the hand-over reopen and the assist retry only where they apply", () => {
    const pending = status({ live: false, handoffPending: true, onThisDevice: true });
    expect(offersHandoverReopen(row({ profileId: "p", server: pending }))).toBe(true);
    expect(offersHandoverReopen(row({ profileId: "", server: pending }))).toBe(false);
    expect(offersHandoverReopen(row({ profileId: "p", server: { ...pending, onThisDevice: false } }))).toBe(false);
    expect(offersAssistRetry(running("synced", { assistance: "paused" }))).toBe(true);
    expect(offersAssistRetry(running("synced", { assistance: "running" }))).toBe(false);
    expect(offersAssistRetry(running("disabled"))).toBe(false);
  });

  it.each<[string, SyncRow, string | null]>([
    ["no status", row(), "服务器状态暂不可用，请刷新"],
    ["no environment", row({ server: status({ live: false }) }), "该账号尚未建立浏览器环境"],
    ["live", row({ server: status({ environmentId: "e", canRecover: true }) }), "账号浏览器正在使用中，请先关闭或等待租约到期"],
    ["not allowed", row({ server: status({ environmentId: "e", live: false }) }), "服务器未授权恢复，请刷新状态或联系管理员"],
    ["allowed", row({ server: status({ environmentId: "e", live: false, canRecover: true }) }), null],
  ])("recovery blocked: %s", (_name, r, reason) => {
    expect(recoveryBlocked(r)).toBe(reason);
  });

  it.each([
    ["not confirmed", { confirmed: false, reason: "", mode: "fresh" as const, resumeSync: false, hasSnapshot: false }, "请确认未上传的旧设备变化可能丢失"],
    ["reason too short after trimming", { confirmed: true, reason: "  ab  ", mode: "fresh" as const, resumeSync: false, hasSnapshot: false }, "请填写 3 至 1000 字的恢复原因"],
    ["reason too long", { confirmed: true, reason: "字".repeat(1001), mode: "fresh" as const, resumeSync: false, hasSnapshot: false }, "请填写 3 至 1000 字的恢复原因"],
    ["reason of 1000", { confirmed: true, reason: "字".repeat(1000), mode: "fresh" as const, resumeSync: true, hasSnapshot: false }, null],
    ["reason of 3", { confirmed: true, reason: "abc", mode: "fresh" as const, resumeSync: false, hasSnapshot: false }, null],
    ["retain with resume", { confirmed: true, reason: "abc", mode: "retain-cloud" as const, resumeSync: true, hasSnapshot: true }, "保留云端恢复不能解除管理员暂停"],
    ["retain without snapshot", { confirmed: true, reason: "abc", mode: "retain-cloud" as const, resumeSync: false, hasSnapshot: false }, "没有可保留的 v3 云端快照"],
    ["retain with snapshot", { confirmed: true, reason: "abc", mode: "retain-cloud" as const, resumeSync: false, hasSnapshot: true }, null],
  ])("recovery checks: %s", (_name, input, problem) => {
    expect(recoveryProblem(input)).toBe(problem);
  });
});

describe("in English", () => {
  beforeAll(() => speak("en-US"));
  afterAll(() => speak("zh-CN"));
  const synced = running("synced", confirmed);
  it.each<[string, () => string, string]>([
    ["one failed account", () => summary([running("error")], false, false).text, "1 account failed to sync"],
    ["two busy accounts", () => summary([running("uploading"), running("checking")], false, false).text, "2 accounts syncing"],
    ["nothing to tell", () => summary([], false, false).text, "Session sync"],
    ["a label by phase", () => rowLabel(running("lease_lost")), "Running session no longer valid"],
    ["an unknown phase", () => rowLabel(running("warp")), "Session not confirmed"],
    ["awaiting a receipt", () => rowLabel(running("synced", { version: 4 })), "Awaiting confirmation"],
    ["live elsewhere on one device", () => liveText(status({ onThisDevice: false, liveMemberCount: 1 })), "Shared session running on 1 other device"],
    ["the server line", () => serverLine(row({ server: status({ version: 7 }) })), "Cloud v7 · uploaded no upload receipt yet · Shared session running on this device"],
    ["an unknown assistance state", () => assistanceText("warp"), "Login assist state unknown"],
    ["a recovery problem", () => recoveryProblem({ confirmed: true, reason: "ab", mode: "fresh", resumeSync: false, hasSnapshot: false }) ?? "", "Please give a reason of 3 to 1000 characters"],
  ])("%s", (_name, words, expected) => {
    expect(words()).toBe(expected);
  });

  it("the tone does not follow the words: a confirmed row is a success in any language", () => {
    expect([rowTone(synced), rowTone(running("synced", { version: 4 }))]).toEqual(["success", "default"]);
  });
});
