// The command line's launch request, answered from what the launch really did: an account
// without a browser environment, or a launch that started nothing, is a failure with its
// reason, never an "ok".
import { beforeEach, describe, expect, it, vi } from "vitest";

const world = vi.hoisted(() => ({
  shop: {} as Record<string, unknown>,
  running: [] as Record<string, unknown>[],
  launched: undefined as Record<string, unknown> | undefined,
  launches: [] as unknown[],
  reports: [] as unknown[],
  throws: undefined as unknown,
}));

vi.mock("../../src/api/client", () => ({ api: { get: async () => world.shop } }));
vi.mock("../../src/native/bridge", () => ({
  rawInvoke: async (cmd: string, args: unknown) => {
    if (cmd === "report_cli_op_result") world.reports.push(args);
  },
  desktopInvoke: async () => undefined,
  isDesktop: () => true,
  listenNative: () => () => undefined,
}));
vi.mock("../../src/browser/launch", () => ({
  launch: async (account: unknown) => {
    world.launches.push(account);
    if (world.throws) throw world.throws;
    return world.launched;
  },
  runningBrowsers: async () => world.running,
  stopAccount: async () => undefined,
}));
vi.mock("../../src/browser/toasts", () => ({
  note: () => undefined,
  tr: (key: string, options?: Record<string, unknown>) => `${key} ${JSON.stringify(options ?? {})}`,
}));
vi.mock("../../src/i18n", () => ({ i18next: { t: (key: string) => key, language: "zh-CN" } }));

import { handleCliLaunch } from "../../src/browser/requests";
import { LaunchFailure } from "../../src/browser/failures";
import { CodedFailure } from "../../src/native/failure";

describe("a launch asked for by the command line", () => {
  beforeEach(() => {
    world.shop = { id: "a1", browserProfileId: "p-a1" };
    world.running = [];
    world.launched = undefined;
    world.launches = [];
    world.reports = [];
  });

  it.each<[string, () => void, unknown, number]>([
    [
      "an account without a browser environment fails, and nothing is launched",
      () => (world.shop = { id: "a3", browserProfileId: null }),
      { opId: 7, ok: false, data: null, error: 'accounts:cliNoProfileLinked {"id":"a1"}', code: "NOT_FOUND" },
      0,
    ],
    [
      "a launch that started nothing and left nothing running fails",
      () => undefined,
      { opId: 7, ok: false, data: null, error: 'accounts:cliNothingLaunched {"id":"a1"}', code: "FAILED" },
      1,
    ],
    [
      "a started browser is ok, with its fields",
      () => (world.launched = { pid: 9, localServerToken: "secret" }),
      { opId: 7, ok: true, data: { pid: 9 }, error: null, code: null },
      1,
    ],
    [
      "an account whose browser already runs is ok, with the running browser to attach to",
      () => (world.running = [{ accountId: "a1", pid: 5, cdpPort: 1, cdpUrl: "ws://x" }]),
      { opId: 7, ok: true, data: { ok: true, pid: 5, cdpPort: 1, cdpUrl: "ws://x" }, error: null, code: null },
      1,
    ],
  ])("%s", async (_name, arrange, report, launches) => {
    arrange();
    await handleCliLaunch({ opId: 7, accountId: "a1" });
    expect(world.reports).toEqual([report]);
    expect(world.launches).toHaveLength(launches);
  });

  // The report carries the code the window shows beside the words the command line prints:
  // a launch failure's name and fixed message, any other failure's own sentence, never a
  // class name or a constant.
  it.each<[string, unknown, string, string]>([
    ["a launch failure", new LaunchFailure("CREDENTIALS_MISSING"), "CREDENTIALS_MISSING", "LaunchFailure: 此账号缺少登录邮箱或密码，请在账号设置中补充后再启动"],
    ["a second launch inside the busy window", new CodedFailure("STARTUP_BUSY", "PROFILE_LAUNCH_BUSY"), "STARTUP_BUSY", "此账号正在启动，请等待当前启动完成"],
    ["a native rejection", new CodedFailure("NOT_READY", "账号 a1 没有运行中的浏览器"), "NOT_READY", "账号 a1 没有运行中的浏览器"],
  ])("a failed launch reports its code and words: %s", async (_name, thrown, code, error) => {
    world.throws = thrown;
    await handleCliLaunch({ opId: 7, accountId: "a1" });
    expect(world.reports).toEqual([{ opId: 7, ok: false, data: null, error, code }]);
    world.throws = undefined;
  });
});
