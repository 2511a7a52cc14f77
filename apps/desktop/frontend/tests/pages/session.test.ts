// Sign-in and the session in step with the native store, in chromium against the
// front-end cloud, with a recording bridge in place of the native core.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import {
  Bridge,
  Fake,
  openApp,
  outOfLanguage,
  pathOf,
  SELLER_SCOPES,
  sessionFrom,
  signInWithPassword,
  signOutFromShell,
  startBrowser,
  startServers,
  waitFor,
  type Servers,
} from "./harness";

let servers: Servers;
let browser: Browser;
let fake: Fake;

const ACME = [{ id: "org-acme", name: "Acme 贸易" }];

beforeAll(async () => {
  servers = await startServers();
  browser = await startBrowser();
  fake = new Fake(servers.origin);
  await fake.user({ sub: "ann", company: "Acme", username: "ann", password: "pw-ann-1", orgs: ACME, scopes: SELLER_SCOPES });
  await fake.user({ sub: "bob", company: "Acme", username: "bob", password: "pw-bob-1", orgs: ACME, scopes: SELLER_SCOPES });
  await fake.user({ sub: "eve", company: "Acme", username: "eve", password: "pw-eve-1", orgs: ACME, scopes: ["shop:account:read"] });
  await fake.user({ sub: "nan", company: "Acme", username: "nan", password: "pw-nan-1", orgs: ACME, scopes: SELLER_SCOPES, productAccess: false });
});

afterAll(async () => {
  await browser?.close();
  await servers?.stop();
});

const shellShown = (page: import("playwright-core").Page) => page.getByTestId("shell").isVisible().catch(() => false);

describe("password sign-in", () => {
  it("stores the session natively and keeps the refresh token out of web storage", async () => {
    const { page, bridge, violations, context } = await openApp(browser, servers);
    await signInWithPassword(page, servers.pages, "Acme", "ann", "pw-ann-1");
    await waitFor(() => shellShown(page), "the shell");
    const writes = bridge!.named("write_session_credential");
    expect(writes.length).toBe(1);
    expect(writes[0]!.args.userKey).toBe("ann:org-acme");
    expect(writes[0]!.args.updatedBy).toBe("127.0.0.1");
    expect("expectedSession" in writes[0]!.args).toBe(false);
    expect(bridge!.session?.userKey).toBe("ann:org-acme");
    const storage = await page.evaluate(() => ({
      local: { ...localStorage },
      tokens: JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}"),
    }));
    expect(storage.local.refresh_token).toBeUndefined();
    expect(storage.local.session_user_key).toBeUndefined();
    expect(storage.tokens.refreshToken).toBe("");
    expect(storage.local.selected_org_id).toBe("org-acme");
    expect(bridge!.named("start_mail_pull_loop_cmd").length).toBeGreaterThan(0);
    expect(violations).toEqual([]);
    await context.close();
  });

  it("a reply without the product's scopes is refused and nothing is stored", async () => {
    const { page, bridge, context } = await openApp(browser, servers);
    await signInWithPassword(page, servers.pages, "Acme", "eve", "pw-eve-1");
    await waitFor(() => page.getByTestId("login-error").isVisible(), "the error");
    expect(await page.getByTestId("login-error").textContent()).toBe("当前账号未获授权使用此应用，请联系管理员单独授权。");
    expect(bridge!.named("write_session_credential")).toEqual([]);
    expect(await page.evaluate(() => sessionStorage.getItem("vorlix_tokens"))).toBeNull();
    await context.close();
  });

  it.each([
    ["busy, busy, accepted", ["session lock busy", "session lock busy"], true],
    ["busy three times", ["session lock busy", "session lock busy", "session lock busy"], false],
  ])("native write %s", async (_name, busy, signedIn) => {
    const bridge = new Bridge();
    let left = busy.length;
    bridge.overrides.push((call) => (call.cmd === "write_session_credential" && left-- > 0 ? { ok: false, value: { code: "LOCK_BUSY", message: "session lock busy" } } : undefined));
    const { page, context } = await openApp(browser, servers, { bridge });
    await signInWithPassword(page, servers.pages, "Acme", "ann", "pw-ann-1");
    if (signedIn) {
      await waitFor(() => shellShown(page), "the shell");
      expect(bridge.named("write_session_credential").length).toBe(3);
    } else {
      await waitFor(() => page.getByTestId("login-error").isVisible(), "the error");
      // A busy lock reads as busy, in its code's words.
      expect(await page.getByTestId("login-error").textContent()).toBe("登录状态正在被另一个程序更新，请稍后重试");
      // The failed native write undid the sign-in in the page.
      expect(await page.evaluate(() => sessionStorage.getItem("vorlix_tokens"))).toBeNull();
    }
    await context.close();
  });
});

describe("sign-in failures in the person's words", () => {
  const FAULT = "云端服务出现故障。请稍后重试；若反复出现，请联系技术支持。";
  it.each([
    ["a wrong password, as the cloud words it", null, "pw-wrong", "公司名称、用户名或密码错误"],
    ["a refusal in a library's words", { status: 401, body: { message: "invalid credentials" } }, "pw-ann-1", "登录失败，请检查公司名称、用户名和密码"],
    ["a fault of the cloud", { status: 500, body: { message: "pq: connection refused" } }, "pw-ann-1", FAULT],
    // Throttled, in the cloud's English: the interface's words for throttling, not the cloud's.
    ["throttled, as the cloud words it in English", { status: 429, body: { message: "too many login attempts, try again in 5 minutes" } }, "pw-ann-1", "请求过于频繁。请稍等一分钟后重试。"],
    // The cloud is away (a dropped request may be sent again by the browser itself). The
    // page does not send the sign-in again by itself: the words say to send it once more.
    ["no answer at all", "down", "pw-ann-1", "无法连接到云端。请检查网络连接，连接恢复后再提交一次。"],
  ] as [string, { status: number; body: unknown } | "down" | null, string, string][])("password: %s", async (_name, failure, password, shown) => {
    if (failure && failure !== "down") await fake.fail("/api/v1/auth/headless-login", { method: "POST", ...failure });
    const { page, context } = await openApp(browser, servers);
    try {
      await page.goto(`${servers.pages}/login`);
      await waitFor(() => page.getByTestId("login-submit").isVisible(), "the sign-in form");
      if (failure === "down") await servers.cloudDown();
      await signInWithPassword(page, servers.pages, "Acme", "ann", password, { loaded: true });
      await waitFor(() => page.getByTestId("login-error").isVisible(), "the error");
      expect(await page.getByTestId("login-error").textContent()).toBe(shown);
    } finally {
      if (failure === "down") await servers.cloudUp();
    }
    await context.close();
  });

  it.each([
    ["a ticket the cloud refuses in its own words", null, "SSO 登录失败"],
    ["a fault of the cloud", { status: 502, body: { message: "upstream connect error" } }, FAULT],
  ])("SSO: %s", async (_name, failure, shown) => {
    if (failure) await fake.fail("/api/v1/auth/sso/exchange", { method: "POST", ...failure });
    const { page, context } = await openApp(browser, servers);
    await page.goto(`${servers.pages}/sso/result?ok=1&ticket=unknown-ticket`);
    await waitFor(() => page.getByTestId("sso-message").isVisible(), "the SSO result");
    expect(await page.getByTestId("sso-message").textContent()).toBe(shown);
    await context.close();
  });

  it.each([
    ["a refusal the cloud explains", { status: 409, body: { error: { code: "EMAIL_TAKEN", message: "该邮箱已注册" } } }, "该邮箱已注册"],
    ["a refusal without words", { status: 400, body: {} }, "注册失败：云端拒绝了这次请求。请检查填写的内容后重试；若不清楚原因，请联系管理员。"],
    ["a fault of the cloud", { status: 500, body: { message: "pq: duplicate key value violates unique constraint" } }, `注册失败：${FAULT}`],
    ["no answer at all", { drop: true }, "网络错误：无法连接到云端。请检查网络连接，连接恢复后再提交一次。"],
  ])("registration: %s", async (_name, failure, shown) => {
    await fake.fail("/api/v1/auth/register-enterprise", { method: "POST", ...failure });
    const { page, context } = await openApp(browser, servers, { ownContext: true });
    await page.goto(`${servers.pages}/register`);
    await page.getByLabel("企业名称", { exact: true }).fill("Acme");
    await page.getByLabel("管理员姓名", { exact: true }).fill("Ann");
    await page.getByLabel("管理员邮箱", { exact: true }).fill("ann@example.com");
    await page.getByLabel("密码", { exact: true }).fill("pw-ann-12345");
    await page.getByRole("button", { name: "注册", exact: true }).click();
    await waitFor(() => page.getByTestId("register-error").isVisible(), "the error");
    expect(await page.getByTestId("register-error").textContent()).toBe(shown);
    await context.close();
  });
});

describe("the product-access gate", () => {
  const ACCESS = "/api/v1/platform/products/seller/access";
  // What the gate says, by language: the cloud's own text (its reason, a library's error)
  // shows only behind the details; a check that failed says so and what to do.
  const WORDS = {
    "zh-CN": {
      title: "无法进入此应用",
      details: "详情",
      notGranted: ["当前账号还没有开通此应用。", "请联系企业管理员为你开通；开通后点击“重新检查”。"],
      server: ["验证应用授权没有完成：云端服务出现故障。", "请稍后重试；若反复出现，请联系技术支持。"],
      forbidden: ["验证应用授权没有完成：当前账号没有此项权限。", "请联系企业管理员开通权限。"],
    },
    "en-US": {
      title: "You cannot use this app",
      details: "Details",
      notGranted: ["Your account has not been given access to this app.", "Ask your company's administrator to grant it, then press “Check again”."],
      server: ["Checking access to the app did not complete: the cloud service has a fault.", "Try again later; if it keeps happening, contact support."],
      forbidden: ["Checking access to the app did not complete: your account lacks this permission.", "Ask your organisation's administrator for access."],
    },
  } as const;
  // user, the reply the cloud gives instead of its own (none: its own refusal), the words, and
  // the cloud's text that stays behind the details.
  const ROWS: [string, string, { status: number; body: unknown } | null, "notGranted" | "server" | "forbidden", string][] = [
    ["the cloud does not admit the user", "nan", null, "notGranted", "该账号未开通此应用"],
    ["a fault of the cloud", "ann", { status: 500, body: { message: "pq: connection refused" } }, "server", "pq: connection refused"],
    ["a refusal in a library's words", "ann", { status: 403, body: { code: "PRODUCT_DISABLED", message: "product seller not enabled" } }, "forbidden", "product seller not enabled"],
  ];

  for (const lang of ["zh-CN", "en-US"] as const) {
    it.each(ROWS)(`${lang}: %s`, async (_name, sub, failure, words, raw) => {
      // Every check fails alike (a focus of the window asks again) until the row is over.
      if (failure) await fake.fail(ACCESS, { ...failure, times: 1000 });
      try {
        const bridge = new Bridge();
        bridge.session = sessionFrom(await fake.issue(sub, "org-acme", 3600));
        const { page, context, errors } = await openApp(browser, servers, { bridge, knownDevice: true, local: { user_lang_pref: lang } });
        await page.goto(`${servers.pages}/accounts`);
        const gate = page.getByTestId("product-refused");
        await waitFor(() => gate.isVisible(), "the refusal");
        expect(await gate.locator(".gate-title").textContent()).toBe(WORDS[lang].title);
        expect([await page.getByTestId("product-refused-what").textContent(), await page.getByTestId("product-refused-next").textContent()]).toEqual([...WORDS[lang][words]]);
        expect(await outOfLanguage(page, lang)).toEqual([]);
        expect(await page.locator("body").innerText()).not.toContain(raw);
        const toggle = page.getByTestId("product-refused-details-toggle");
        expect(await toggle.textContent()).toBe(WORDS[lang].details);
        await toggle.click();
        expect(await page.getByTestId("product-refused-detail").textContent()).toContain(raw);
        if (failure) {
          // Once the cloud answers, checking again opens the app.
          await fake.fail(ACCESS, { ...failure, times: 0 });
          await gate.getByRole("button", { name: lang === "zh-CN" ? "重新检查" : "Check again" }).click();
          await waitFor(() => shellShown(page), "the app after checking again");
        }
        expect(errors).toEqual([]);
        await context.close();
      } finally {
        if (failure) await fake.fail(ACCESS, { ...failure, times: 0 });
      }
    });
  }
});

describe("this device", () => {
  const signOut = async (page: import("playwright-core").Page) => {
    await signOutFromShell(page);
    expect(pathOf(page)).toBe("/login");
  };
  const passwordField = (page: import("playwright-core").Page) => page.locator('input[name="password"]');

  it("a saved password is recalled while its key lasts; once the key is gone it is offered for saving again", async () => {
    const { page, context } = await openApp(browser, servers, { knownDevice: true });
    await signInWithPassword(page, servers.pages, "Acme", "ann", "pw-ann-1");
    await waitFor(() => shellShown(page), "the shell");
    await page.getByTestId("save-password").click({ timeout: 15_000 });
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem("vorlix_login_history") ?? "")).includes("Acme::ann"), "the saved password");
    expect(await page.evaluate(() => localStorage.getItem("vorlix_login_history"))).not.toContain("pw-ann-1");
    await signOut(page);
    // The login page after the sign-out fills the remembered user and the saved password.
    await waitFor(async () => (await passwordField(page).inputValue().catch(() => "")) === "pw-ann-1", "the recalled password");

    // The app was closed: session storage, and the key with it, is gone.
    await page.evaluate(() => sessionStorage.removeItem("vorlix_enc_key"));
    await page.reload();
    await waitFor(async () => (await page.locator('input[name="username"]').inputValue()) === "ann", "the remembered user");
    expect(await passwordField(page).inputValue()).toBe("");
    await passwordField(page).fill("pw-ann-1");
    await page.getByTestId("login-submit").click();
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(() => page.getByTestId("save-password").isVisible(), "the offer to save again");
    await context.close();
  });

  it("a device registers once, whoever signs in later", async () => {
    const { page, context } = await openApp(browser, servers);
    const before = await fake.count("/api/v1/sync/devices/register");
    await signInWithPassword(page, servers.pages, "Acme", "ann", "pw-ann-1");
    await waitFor(() => shellShown(page), "the shell");
    expect((await fake.count("/api/v1/sync/devices/register")) - before).toBe(1);
    await signOut(page);
    await signInWithPassword(page, servers.pages, "Acme", "bob", "pw-bob-1");
    await waitFor(() => shellShown(page), "the shell");
    expect((await fake.count("/api/v1/sync/devices/register")) - before).toBe(1);
    await context.close();
  });
});

describe("refresh", () => {
  it("two needs of a token about to expire share one refresh", async () => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", "org-acme", 45));
    const before = await fake.count("/api/v1/auth/refresh");
    const { page, context } = await openApp(browser, servers, { bridge });
    await page.goto(`${servers.pages}/accounts`);
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => (await fake.count("/api/v1/users/me")) > 0, "the profile request");
    const refreshes = (await fake.requests("/api/v1/auth/refresh")).slice(before);
    expect(refreshes.map((r) => r.body), "refresh requests").toHaveLength(1);
    // The refreshed session went back to the native store, guarded by the one it replaced.
    const writes = bridge.named("write_session_credential");
    expect(writes.length).toBe(1);
    expect((writes[0]!.args.expectedSession as { userKey: string }).userKey).toBe("ann:org-acme");
    await context.close();
  });

  it("a 401 after the command line refreshed adopts the native session", async () => {
    const first = await fake.issue("bob", "org-acme", 45);
    const bridge = new Bridge();
    bridge.session = sessionFrom(first);
    let reads = 0;
    let armed = false;
    let newer: ReturnType<typeof sessionFrom> | null = null;
    // Once armed, the store still shows the old session to the two reads before the
    // refresh request, and the command line's newer one afterwards.
    bridge.overrides.push((call, b) => {
      if (call.cmd !== "read_session_credential" || !armed) return undefined;
      reads++;
      if (reads === 3 && newer) b.session = newer;
      return undefined;
    });
    const { page, context } = await openApp(browser, servers, { bridge, web: false });
    // Start on a page that makes no cloud call of its own until the token is needed.
    newer = sessionFrom(await fake.refreshAsCommandLine(first.refresh_token, "org-acme"));
    armed = true;
    await page.goto(`${servers.pages}/accounts`);
    await waitFor(() => shellShown(page), "the shell");
    const tokens = await page.evaluate(() => JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "{}"));
    expect(tokens.accessToken).toBe(newer.accessToken);
    expect(await page.getByText("会话已过期").count()).toBe(0);
    await context.close();
  });

  it("a renewal while another program holds the lock keeps the person signed in; the next renewal sends the new token, and the pair is stored once the lock frees", { timeout: 120_000 }, async () => {
    // Every token lives 45 s, so every call renews first: each renewal rotates the refresh token.
    await fake.control("lifetime", { seconds: 45 });
    try {
      const first = await fake.issue("ann", "org-acme", 45);
      const bridge = new Bridge();
      bridge.session = sessionFrom(first);
      let locked = true;
      bridge.overrides.push((call) =>
        call.cmd === "write_session_credential" && locked ? { ok: false, value: { code: "LOCK_BUSY", message: "session lock busy" } } : undefined,
      );
      const before = (await fake.requests("/api/v1/auth/refresh")).length;
      const sent = async () => (await fake.requests("/api/v1/auth/refresh")).slice(before).map((r) => JSON.parse(r.body).refreshToken as string);
      const { page, context } = await openApp(browser, servers, { bridge, knownDevice: true });
      await page.goto(`${servers.pages}/accounts`);
      await waitFor(() => shellShown(page), "the shell");
      await waitFor(async () => (await sent()).length >= 1 && bridge.named("write_session_credential").length >= 3, "a renewal kept out of the store");
      // The next renewal: another page's calls need a token again.
      await page.evaluate(() => {
        history.pushState(null, "", "/cloud");
        dispatchEvent(new PopStateEvent("popstate"));
      });
      await waitFor(async () => (await sent()).length >= 2, "the next renewal");
      const tokens = await sent();
      expect(tokens[0]).toBe(first.refresh_token);
      // No rotated refresh token is sent twice (the cloud would refuse it and sign the person out).
      expect(new Set(tokens).size).toBe(tokens.length);
      expect(pathOf(page)).not.toBe("/login");
      expect(await page.getByText("会话已过期").count()).toBe(0);
      expect(bridge.session?.refreshToken).toBe(first.refresh_token);
      // The lock frees: the page's pair reaches the store, guarded by the session it replaces.
      locked = false;
      const held = async () => JSON.parse((await page.evaluate(() => sessionStorage.getItem("vorlix_tokens"))) ?? "{}").accessToken as string;
      await waitFor(async () => bridge.session?.accessToken === (await held()), "the renewed pair in the store");
      expect(bridge.session?.refreshToken).not.toBe(first.refresh_token);
      expect(await shellShown(page)).toBe(true);
      await context.close();
    } finally {
      await fake.control("lifetime", { seconds: 3600 });
    }
  });

  it("web edition: a token expired 10 s ago refreshes from local storage before the first call", async () => {
    const issued = await fake.issue("ann", "org-acme", 3600);
    const { page, context } = await openApp(browser, servers, { web: true });
    await page.goto(`${servers.pages}/login`);
    await page.evaluate(
      ({ issued }) => {
        localStorage.setItem("refresh_token", issued.refresh_token);
        localStorage.setItem("selected_org_id", issued.org_id);
        localStorage.setItem("sync_device_id", "d");
        localStorage.setItem("sync_snapshot_done", "true");
        sessionStorage.setItem(
          "vorlix_tokens",
          JSON.stringify({ accessToken: issued.access_token, refreshToken: issued.refresh_token, idToken: "", expiresAt: Date.now() - 10_000, orgId: issued.org_id, scopes: issued.scopes }),
        );
      },
      { issued },
    );
    const before = await fake.count("/api/v1/auth/refresh");
    await page.goto(`${servers.pages}/accounts`);
    await waitFor(() => shellShown(page), "the shell");
    expect((await fake.count("/api/v1/auth/refresh")) - before).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem("refresh_token"))).not.toBe(issued.refresh_token);
    await context.close();
  });
});

describe("hand-off tickets", () => {
  it.each([
    ["for the stored user", "ann", true],
    ["for another user than the stored one", "bob", false],
  ])("%s", async (_name, ticketUser, accepted) => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", "org-acme", 3600));
    const stored = bridge.session;
    const { ticket } = await fake.control<{ ticket: string }>("handoff", { sub: ticketUser, org: "org-acme" });
    const { page, context } = await openApp(browser, servers, { bridge });
    await page.goto(`${servers.pages}/accounts?handoff=${ticket}`);
    await waitFor(() => shellShown(page), "the shell");
    await waitFor(async () => !pathOf(page).includes("handoff"), "the ticket leaving the address");
    const writes = bridge.named("write_session_credential");
    if (accepted) {
      expect(writes.length).toBe(1);
      expect(writes[0]!.args.expectedSession).toMatchObject({ accessToken: stored.accessToken, userKey: "ann:org-acme" });
    } else {
      expect(writes).toEqual([]);
      expect(bridge.session).toEqual(stored);
    }
    await context.close();
  });

  it("tickets queued before the page was ready are redeemed one after another, and a later event's the same way", async () => {
    const ticket = async () => (await fake.control<{ ticket: string }>("handoff", { sub: "ann", org: "org-acme" })).ticket;
    const [first, second, third] = [await ticket(), await ticket(), await ticket()];
    const bridge = new Bridge();
    const queued = [first, second];
    bridge.overrides.push((call) => (call.cmd === "take_pending_launcher_handoffs" ? { ok: true, value: queued.splice(0) } : undefined));
    const seen = (await fake.requests("/api/v1/auth/launcher-handoff")).length;
    const { page, context } = await openApp(browser, servers, { bridge });
    await page.goto(`${servers.pages}/`);
    await waitFor(() => shellShown(page), "the shell");
    const writes = () => bridge.named("write_session_credential");
    await waitFor(() => writes().length === 2, "both queued tickets stored");
    // Each redemption stored its session over the one the previous redemption wrote.
    expect(writes()[0]!.args.expectedSession).toMatchObject({ accessToken: null, userKey: null });
    expect((writes()[1]!.args.expectedSession as { accessToken: string }).accessToken).toBe(writes()[0]!.args.accessToken);

    await bridge.emit("launcher-handoff", third);
    await waitFor(() => writes().length === 3, "the third ticket stored");
    expect((writes()[2]!.args.expectedSession as { accessToken: string }).accessToken).toBe(writes()[1]!.args.accessToken);
    expect(bridge.session?.accessToken).toBe(writes()[2]!.args.accessToken);
    const redeemed = (await fake.requests("/api/v1/auth/launcher-handoff")).slice(seen).map((r) => JSON.parse(r.body).ticket);
    expect(redeemed).toEqual([first, second, third]);
    expect(bridge.named("take_pending_launcher_handoffs").length).toBe(1);
    await context.close();
  });
});

describe("identity events from other processes", () => {
  it.each([
    ["signed out elsewhere", "nobody", "账号已在别处登出", "/login"],
    ["switched to another user", "bob", "账号已在别处切换,正在重载…", "/accounts"],
    ["own key again", "same", null, "/accounts"],
  ])("%s", async (_name, change, notice, path) => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", "org-acme", 3600));
    const { page, context } = await openApp(browser, servers, { bridge });
    await page.goto(`${servers.pages}/accounts`);
    await waitFor(() => shellShown(page), "the shell");
    let payload: string | null = "ann:org-acme";
    if (change === "nobody") {
      bridge.session = null;
      bridge.loggedOut = true;
      payload = null;
    } else if (change === "bob") {
      bridge.session = sessionFrom(await fake.issue("bob", "org-acme", 3600));
      payload = "bob:org-acme";
    }
    await bridge.emit("vorlix-identity-changed", payload);
    if (notice) await waitFor(() => page.getByText(notice).isVisible(), notice);
    await waitFor(async () => pathOf(page) === path, path);
    const key = await page.evaluate(() => {
      const t = JSON.parse(sessionStorage.getItem("vorlix_tokens") ?? "null");
      return t ? JSON.parse(atob(t.accessToken.split(".")[1].replace(/-/g, "+").replace(/_/g, "/"))).sub : null;
    });
    expect(key).toBe(change === "nobody" ? null : change === "bob" ? "bob" : "ann");
    await context.close();
  });
});

describe("sign-out", () => {
  it("stops the mail pull, clears the native store, then the page", async () => {
    const bridge = new Bridge();
    bridge.session = sessionFrom(await fake.issue("ann", "org-acme", 3600));
    const { page, context } = await openApp(browser, servers, { bridge });
    await page.goto(`${servers.pages}/accounts`);
    await waitFor(() => shellShown(page), "the shell");
    const clickedAt = bridge.calls.length;
    await signOutFromShell(page);
    expect(pathOf(page)).toBe("/login");
    const cmds = bridge.calls.map((c) => c.cmd);
    const cleared = cmds.indexOf("clear_session_credential");
    expect(cleared).toBeGreaterThan(clickedAt);
    expect(cmds.slice(clickedAt, cleared)).toContain("stop_mail_pull_loop_cmd");
    expect(bridge.loggedOut).toBe(true);
    await waitFor(async () => (await fake.count("/api/v1/auth/logout")) > 0, "the cloud sign-out");
    await context.close();
  });
});

describe("one case's storage", () => {
  // The cases of a file take turns in one browser context: what one stored is gone for the next.
  const stored = async (page: import("playwright-core").Page) =>
    page.evaluate(async () => ({
      local: { ...localStorage },
      cookies: document.cookie,
      databases: (await indexedDB.databases()).map((d) => d.name),
    }));

  it("is left behind by a case that stored in every kind of site storage", async () => {
    const { page, context } = await openApp(browser, servers, { local: { seeded: "1" } });
    await page.goto(`${servers.pages}/login`);
    await page.evaluate(async () => {
      localStorage.setItem("left", "behind");
      document.cookie = "left=behind; max-age=3600; path=/";
      await new Promise((resolve, reject) => {
        const request = indexedDB.open("left-behind");
        request.onsuccess = () => (request.result.close(), resolve(null));
        request.onerror = () => reject(request.error);
      });
    });
    const own = await stored(page);
    expect(own.local).toMatchObject({ seeded: "1", left: "behind" });
    expect(own.cookies).toContain("left=behind");
    expect(own.databases).toContain("left-behind");
    await context.close();
  });

  it("is not found by the next case, nor by a second window open beside it", async () => {
    const first = await openApp(browser, servers);
    const second = await openApp(browser, servers);
    for (const { page } of [first, second]) {
      await page.goto(`${servers.pages}/login`);
      const found = await stored(page);
      expect(found.local.left).toBeUndefined();
      expect(found.local.seeded).toBeUndefined();
      expect(found.cookies).not.toContain("left=behind");
      expect(found.databases).not.toContain("left-behind");
    }
    // The two windows of one case keep their storage apart as two contexts do.
    await first.page.evaluate(() => localStorage.setItem("first", "1"));
    expect(await second.page.evaluate(() => localStorage.getItem("first"))).toBeNull();
    await second.context.close();
    await first.context.close();
  });
});
