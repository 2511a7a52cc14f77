// Sections of an account's workbench: two-factor, mailbox, exit IP, browser kernel,
// browser state and cookies, shares, the account's other pages, and the clearing of the
// browser's data or of one attached site's.
import { Alert, Anchor, Button, Card, Group, NumberInput, PasswordInput, Select, Stack, Switch, Table, Text, TextInput } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useState } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import {
  accountShares,
  browserState,
  chooseEmailCodes,
  checkCookies,
  currentTotp,
  exitIpText,
  probeProxy,
  type ProxyProbe,
  mailboxBinding,
  removeTotp,
  saveMailbox,
  saveTotpSeed,
  switchKernel,
  testMailConnection,
  twoFactorStatus,
  type AccountLink,
  type CookieCheck,
  type BrowserState,
  type MailSettings,
  type ProbeResult,
  type ShareItem,
  type TotpCode,
  type TwoFactor,
} from "../../accounts/families";
import { BROWSER_KINDS } from "../../accounts/wizard";
import { api } from "../../api/client";
import { accessTokenForCall } from "../../auth/session";
import { note } from "../../browser/toasts";
import { API_BASE } from "../../config";
import { isDesktop, rawInvoke } from "../../native/bridge";
import { failureText, peerFailureText, writtenForPerson } from "../../wire/failure";
import { FailureNotice } from "../../components/FailureNotice";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { i18next } from "../../i18n";
import { sharePermissionWords, statusWords } from "../../i18n/cloudWords";
import { BindIpDialog } from "./AccountDialogs";
import { EipDialog } from "./EipDialog";
import type { Shop } from "./shops";
import { useConfirm } from "./useConfirm";

const enc = encodeURIComponent;

async function cloudArgs() {
  return { base: API_BASE, jwt: (await accessTokenForCall()) ?? "" };
}

/** The account's two-factor method and, with a TOTP seed, its current code; reloaded after each change. */
function useTwoFactor(shopId: string) {
  const [status, setStatus] = useState<TwoFactor | null>(null);
  const [otpEmail, setOtpEmail] = useState("");
  const [code, setCode] = useState<TotpCode | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const load = useCallback(() => {
    const failed = (e: unknown) => {
      setError(failureText(e, i18next.t));
      setLoadFailed(true);
    };
    twoFactorStatus(shopId).then(
      (s) => {
        setStatus(s);
        setOtpEmail(s.otpEmail ?? "");
        setError(null);
        setLoadFailed(false);
        if (s.totpConfigured) currentTotp(shopId).then(setCode, failed);
        else setCode(null);
      },
      failed,
    );
  }, [shopId]);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed, load);
  const refreshCode = () => currentTotp(shopId).then(setCode, (e) => setError(failureText(e, i18next.t)));
  return { status, otpEmail, setOtpEmail, code, refreshCode, error, setError, load };
}

function CurrentCode({ code, onRefresh, onRemove }: { code: TotpCode | null; onRefresh: () => void; onRemove: () => void }) {
  const { t } = useTranslation("accounts");
  return (
    <Group gap="xs">
      <Text size="sm">{t("detail.currentCode")}</Text>
      <Text fw={700} ff="monospace" size="lg" data-testid="totp-code">
        {code?.code ?? ""}
      </Text>
      {code?.remainingSeconds !== null && code?.remainingSeconds !== undefined && (
        <Text size="xs" c="dimmed">
          {t("detail.remaining", { seconds: code.remainingSeconds })}
        </Text>
      )}
      <Button size="compact-xs" variant="subtle" onClick={onRefresh} data-testid="totp-refresh">
        {t("detail.refreshCode")}
      </Button>
      <Button size="compact-xs" variant="subtle" color="red" onClick={onRemove}>
        {t("detail.removeTotp")}
      </Button>
    </Group>
  );
}

export function TwoFactorCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const { status, otpEmail, setOtpEmail, code, refreshCode, error, setError, load } = useTwoFactor(shop.id);
  const [seed, setSeed] = useState("");
  const act = async (action: () => Promise<unknown>, done: string) => {
    setError(null);
    try {
      await action();
      note(done, "success");
      setSeed("");
      load();
    } catch (e) {
      setError(failureText(e, i18next.t));
    }
  };
  const method = status?.method === "totp" ? t("detail.methodTotp") : status?.method === "email" ? t("detail.emailMethod") : t("detail.methodNone");
  return (
    <Card withBorder data-testid="two-factor-card">
      <Group justify="space-between">
        <Text fw={600}>{t("detail.twoFactor")}</Text>
        <Text size="sm" c="dimmed" data-testid="two-factor-method">
          {method}
        </Text>
      </Group>
      <Stack gap="xs" mt="xs">
        {status?.totpConfigured && <CurrentCode code={code} onRefresh={() => void refreshCode()} onRemove={() => void act(() => removeTotp(shop.id), t("detail.removeTotp"))} />}
        <Group gap="xs" align="flex-end">
          <PasswordInput label={t("detail.totpSeed")} value={seed} onChange={(e) => setSeed(e.currentTarget.value)} autoComplete="off" data-testid="totp-seed" />
          <Button size="sm" disabled={!seed.trim()} onClick={() => void act(() => saveTotpSeed(shop.id, seed.trim()), t("detail.seedSaved"))} data-testid="totp-save">
            {t("detail.saveSeed")}
          </Button>
        </Group>
        <Group gap="xs" align="flex-end">
          <TextInput label={t("detail.emailMethod")} value={otpEmail} onChange={(e) => setOtpEmail(e.currentTarget.value)} data-testid="otp-email" />
          <Button size="sm" variant="light" disabled={!otpEmail.trim()} onClick={() => void act(() => chooseEmailCodes(shop.id, otpEmail.trim()), t("detail.emailSaved"))} data-testid="otp-email-save">
            {t("detail.useEmail")}
          </Button>
        </Group>
        {error && (
          <Text c="red" size="sm" data-testid="two-factor-error">
            {error}
          </Text>
        )}
      </Stack>
    </Card>
  );
}

/** The mailbox the store is bound to now, read from the cloud (never its password). */
function BoundMailbox({ shopId }: { shopId: string }) {
  const { t } = useTranslation("accounts");
  const bound = useQuery({ queryKey: ["mailbox-binding", shopId], queryFn: () => mailboxBinding(shopId) });
  if (bound.isPending) return null;
  if (bound.isError) return <FailureNotice compact error={bound.error} what={t("detail.mailboxBindingLoad")} testId="mailbox-bound-error" />;
  if (!bound.data) {
    return (
      <Text size="sm" c="dimmed" data-testid="mailbox-unbound">
        {t("detail.mailboxUnbound")}
      </Text>
    );
  }
  const server = bound.data.imapHost ? `${bound.data.imapHost}${bound.data.imapPort ? `:${bound.data.imapPort}` : ""}` : "";
  return (
    <Text size="sm" data-testid="mailbox-bound">
      {t(server ? "detail.mailboxBoundTo" : "detail.mailboxBound", { email: bound.data.email, server })}
    </Text>
  );
}

/** The mailbox form's fields: the address and password, the IMAP and SMTP servers, TLS. */
function MailFields({ value, onChange }: { value: MailSettings; onChange: (next: MailSettings) => void }) {
  const { t } = useTranslation("accounts");
  const set = <K extends keyof MailSettings>(key: K, v: MailSettings[K]) => onChange({ ...value, [key]: v });
  return (
    <>
      <Group grow>
        <TextInput label={t("wizard.fields.mailbox")} value={value.email} onChange={(e) => set("email", e.currentTarget.value)} data-testid="mail-email" />
        <PasswordInput label={t("wizard.fields.mailboxPassword")} value={value.password} onChange={(e) => set("password", e.currentTarget.value)} autoComplete="new-password" data-testid="mail-password" />
      </Group>
      <Group grow>
        <TextInput label={t("detail.imapHost")} value={value.imapHost} onChange={(e) => set("imapHost", e.currentTarget.value)} data-testid="mail-imap-host" />
        <NumberInput label={t("detail.imapPort")} value={value.imapPort} min={1} max={65535} onChange={(v) => set("imapPort", Number(v) || 0)} data-testid="mail-imap-port" />
      </Group>
      <Group grow>
        <TextInput label={t("detail.smtpHost")} value={value.smtpHost} onChange={(e) => set("smtpHost", e.currentTarget.value)} data-testid="mail-smtp-host" />
        <NumberInput label={t("detail.smtpPort")} value={value.smtpPort} min={1} max={65535} onChange={(v) => set("smtpPort", Number(v) || 0)} data-testid="mail-smtp-port" />
      </Group>
      <Switch label={t("detail.useTls")} checked={value.useTls} onChange={(e) => set("useTls", e.currentTarget.checked)} />
    </>
  );
}

const NEW_MAILBOX: MailSettings = { email: "", password: "", imapHost: "", imapPort: 993, smtpHost: "", smtpPort: 465, useTls: true };

export function MailboxCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const queryClient = useQueryClient();
  const [form, setForm] = useState<MailSettings>(NEW_MAILBOX);
  const [probe, setProbe] = useState<ProbeResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const settings = (): MailSettings => ({ ...form, email: form.email.trim(), imapHost: form.imapHost.trim(), smtpHost: form.smtpHost.trim() });
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(failureText(e, i18next.t));
    } finally {
      setBusy(false);
    }
  };
  const save = () =>
    run(async () => {
      await saveMailbox(shop.id, settings());
      await queryClient.invalidateQueries({ queryKey: ["mailbox-binding", shop.id] });
      note(t("detail.mailboxSaved"), "success");
      setForm((f) => ({ ...f, password: "" }));
    });
  return (
    <Card withBorder data-testid="mailbox-card">
      <Text fw={600}>{t("detail.mailbox")}</Text>
      <BoundMailbox shopId={shop.id} />
      <Stack gap="xs" mt="xs">
        <MailFields value={form} onChange={setForm} />
        <Group>
          <Button size="compact-sm" variant="light" loading={busy} onClick={() => void run(async () => setProbe(await testMailConnection(settings())))} data-testid="mail-test">
            {t("detail.testConnection")}
          </Button>
          <Button size="compact-sm" loading={busy} disabled={!form.email.trim() || !form.password} onClick={() => void save()} data-testid="mail-save">
            {t("detail.saveMailbox")}
          </Button>
        </Group>
        {probe && (
          <Stack gap={2}>
            <ProbeSide label="IMAP" result={probe.imap} testId="mail-probe-imap" failed={t("mailProbe.imapFailed")} />
            <ProbeSide label="SMTP" result={probe.smtp} testId="mail-probe-smtp" failed={t("mailProbe.smtpFailed")} />
          </Stack>
        )}
        {error && (
          <Text c="red" size="sm" data-testid="mailbox-error">
            {error}
          </Text>
        )}
      </Stack>
    </Card>
  );
}

/**
 * One side of a mailbox check. A failure reads in the person's words; the server's own
 * text (usually English: "authentication failed") stays behind the details toggle.
 */
function ProbeSide({ label, result, testId, failed }: { label: string; result: { ok: boolean; text: string }; testId: string; failed: string }) {
  const { t } = useTranslation("accounts");
  const [open, setOpen] = useState(false);
  if (result.ok) {
    return (
      <Text size="sm" c="green" data-testid={testId}>
        {label} {t("detail.probeOk")}
        {result.text ? ` · ${result.text}` : ""}
      </Text>
    );
  }
  // The mailbox probe's text is the cloud's free text and carries nothing else: its words are judged.
  const own = result.text && writtenForPerson(result.text) ? result.text : "";
  return (
    <Stack gap={0}>
      <Text size="sm" c="red" data-testid={testId}>
        {label} {t("detail.probeFailed")}：{own || failed}
      </Text>
      {result.text && !own && (
        <>
          <Anchor size="xs" component="button" type="button" onClick={() => setOpen((o) => !o)} data-testid={`${testId}-details-toggle`}>
            {t("mailProbe.details")}
          </Anchor>
          {open && (
            <Text size="xs" c="dimmed" data-testid={`${testId}-details`}>
              {result.text}
            </Text>
          )}
        </>
      )}
    </Stack>
  );
}

// Failure kinds of a proxy check that the page words itself.
const PROXY_FAILURES: Record<string, string> = { NO_EXIT_IP: "detail.proxyNoExitIp" };

/**
 * A failed proxy check in the person's words: a kind the page knows says what to do; else
 * the cloud's text when it was written for the person, else the page's own sentence (the
 * text goes to the log).
 */
function proxyFailure(probe: ProxyProbe, t: TFunction<"accounts">): string {
  if (Object.hasOwn(PROXY_FAILURES, probe.code)) return t(PROXY_FAILURES[probe.code]!, { bind: t("actions.bindIp") });
  // The check's error is the cloud's free text (answered with 200) and carries nothing else: its words are judged.
  const said = peerFailureText(probe.error, i18next.t, t("detail.proxyBadUnknown"));
  return t("detail.proxyBad", { error: said });
}

/** Asks the cloud whether the profile's proxy carries traffic, and through which exit. */
function ProxyCheck({ profileId }: { profileId: string }) {
  const { t } = useTranslation("accounts");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const check = async () => {
    setBusy(true);
    setResult(null);
    try {
      const probe = await probeProxy(profileId);
      setResult(
        probe.ok
          ? { ok: true, text: t("detail.proxyOk", { ip: probe.exitIp || "-", ms: probe.latencyMs ?? "-" }) }
          : { ok: false, text: proxyFailure(probe, t) },
      );
    } catch (e) {
      setResult({ ok: false, text: t("detail.proxyCheckFailed", { error: failureText(e, i18next.t) }) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Group mt="xs" gap="xs">
      <Button size="compact-sm" variant="light" loading={busy} onClick={() => void check()} data-testid="detail-proxy-check">
        {t("detail.checkProxy")}
      </Button>
      {result && (
        <Text size="sm" c={result.ok ? "green" : "red"} data-testid="detail-proxy-result">
          {result.text}
        </Text>
      )}
    </Group>
  );
}

export function NetworkCard({ shop, onChanged }: { shop: Shop; onChanged: () => void }) {
  const { t } = useTranslation("accounts");
  const [ip, setIp] = useState<string>(exitIpText(shop.exitIp));
  const [binding, setBinding] = useState(false);
  const [eips, setEips] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const load = useCallback(() => {
    api.get<unknown>(`/seller/shops/${enc(shop.id)}/exit-ip`).then(
      (r) => {
        setIp(exitIpText(r));
        setError(null);
        setLoadFailed(false);
      },
      (e) => {
        setError(failureText(e, i18next.t));
        setLoadFailed(true);
      },
    );
  }, [shop.id]);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed, load);
  return (
    <Card withBorder data-testid="network-card">
      <Group justify="space-between">
        <Text fw={600}>{t("detail.network")}</Text>
        <Group gap={4}>
          <Button size="compact-sm" variant="subtle" onClick={() => setEips(true)} data-testid="detail-eips">
            {t("eip.title")}
          </Button>
          <Button size="compact-sm" variant="light" onClick={() => setBinding(true)} data-testid="detail-bind-ip">
            {ip ? t("actions.rebindIp") : t("actions.bindIp")}
          </Button>
        </Group>
      </Group>
      {eips && <EipDialog onClose={() => setEips(false)} />}
      <Text size="sm" mt="xs" data-testid="detail-exit-ip">
        {ip || t("detail.noExitIp")}
      </Text>
      {shop.browserProfileId && <ProxyCheck profileId={shop.browserProfileId} />}
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
      {binding && (
        <BindIpDialog
          shops={[{ ...shop, exitIp: ip || null }]}
          onClose={() => setBinding(false)}
          onBound={() => {
            setBinding(false);
            load();
            onChanged();
          }}
        />
      )}
    </Card>
  );
}

/** Whether each kind's browser is on this computer (desktop only); none known while unread. */
function useInstalledKinds(): Record<string, boolean> {
  const [installed, setInstalled] = useState<Record<string, boolean>>({});
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    for (const kind of BROWSER_KINDS) {
      rawInvoke("check_browser_installed", { browserKind: kind }).then(
        (answer) => live && setInstalled((all) => ({ ...all, [kind]: Boolean((answer as { installed?: boolean } | null)?.installed) })),
        (error) => console.warn("[kernel] check_browser_installed failed:", kind, error),
      );
    }
    return () => {
      live = false;
    };
  }, []);
  return installed;
}

const offered = (kind: string | null): boolean => (BROWSER_KINDS as readonly string[]).includes(kind ?? "");

/** The options: the kinds the app starts with whether each is here, and a stored kind it cannot start. */
function kernelOptions(kind: string | null, installed: Record<string, boolean>, t: TFunction<"accounts">) {
  const options = BROWSER_KINDS.map((k) => {
    const state = k in installed ? t(installed[k] ? "kernelChoice.installed" : "kernelChoice.downloadable") : null;
    return { value: k, label: state ? `${t(`kinds.${k}`)} · ${state}` : t(`kinds.${k}`) };
  });
  if (kind && !offered(kind)) {
    const name = i18next.exists(`accounts:kinds.${kind}`) ? t(`kinds.${kind}`) : t("kernelChoice.other");
    options.push({ value: kind, label: t("kernelChoice.unsupported", { kind: name }), disabled: true } as (typeof options)[number]);
  }
  return options;
}

/**
 * The browser kind of an account's profile as the cloud holds it ("vorlix_browser" when it
 * names none or cannot be read), null while unread; shared by the kernel switch and the
 * launch card, so that a switch changes the kind the launch card checks and downloads.
 */
export function useProfileKind(profileId: string | null | undefined): readonly [string | null, (kind: string) => void] {
  const queryClient = useQueryClient();
  const key = ["profile-kind", profileId ?? ""];
  const read = useQuery({
    queryKey: key,
    enabled: Boolean(profileId),
    queryFn: () =>
      api.get<Record<string, unknown>>(`/browser-profiles/${enc(profileId ?? "")}`).then(
        (p) => (typeof p?.browserKind === "string" ? p.browserKind : "vorlix_browser"),
        () => "vorlix_browser",
      ),
  });
  return [read.data ?? null, (kind: string) => queryClient.setQueryData(key, kind)] as const;
}

export function KernelCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [error, setError] = useState<string | null>(null);
  const installed = useInstalledKinds();
  const profileId = shop.browserProfileId;
  const [kind, setKind] = useProfileKind(profileId);
  if (!profileId) return null;
  const change = async (next: string | null) => {
    if (!next || next === kind || !offered(next)) return;
    setError(null);
    try {
      await switchKernel(profileId, next);
      setKind(next);
      note(t("detail.kernelSwitched", { kind: t(`kinds.${next}`) }), "success");
    } catch (e) {
      setError(failureText(e, i18next.t));
    }
  };
  return (
    <Card withBorder data-testid="kernel-card">
      <Text fw={600}>{t("detail.kernel")}</Text>
      <Select mt="xs" value={kind} onChange={(v) => void change(v)} data={kernelOptions(kind, installed, t)} allowDeselect={false} data-testid="kernel-select" />
      {kind && !offered(kind) && (
        <Text size="sm" c="orange" mt={4} data-testid="kernel-unsupported">
          {t("kernelChoice.unsupportedHint", { kind: t(`kinds.${BROWSER_KINDS[0]}`) })}
        </Text>
      )}
      {error && (
        <Text c="red" size="sm" data-testid="kernel-error">
          {error}
        </Text>
      )}
    </Card>
  );
}

export function BrowserStateCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [state, setState] = useState<BrowserState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checked, setChecked] = useState<string | null>(null);
  const profileId = shop.browserProfileId;
  const [loadFailed, setLoadFailed] = useState(false);
  const load = useCallback(() => {
    if (!profileId) return;
    browserState(profileId).then(
      (s) => {
        setState(s);
        setError(null);
        setLoadFailed(false);
      },
      (e) => {
        setError(failureText(e, i18next.t));
        setLoadFailed(true);
      },
    );
  }, [profileId]);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed, load);
  if (!profileId) return null;
  return (
    <Card withBorder data-testid="browser-state-card">
      <Group justify="space-between">
        <Text fw={600}>{t("detail.state")}</Text>
        <Button size="compact-sm" variant="light" onClick={() => checkCookies(profileId).then((r) => setChecked(cookieCheckText(r, t)), (e) => setError(failureText(e, i18next.t)))} data-testid="cookies-check">
          {t("detail.checkCookies")}
        </Button>
      </Group>
      {state ? (
        <Stack gap={2} mt="xs">
          <Text size="sm" data-testid="browser-state-line">
            {t("detail.stateVersion", { version: state.version || "—", count: state.cookieCount ?? state.cookies.length })}
          </Text>
          {state.cookies.slice(0, 20).map((c, i) => (
            <Text key={i} size="xs" ff="monospace" data-testid="cookie-item">
              {c.domain} {c.path} {c.name}
            </Text>
          ))}
        </Stack>
      ) : (
        !error && (
          <Text size="sm" c="dimmed" mt="xs">
            {t("detail.noState")}
          </Text>
        )
      )}
      {checked && (
        <Text size="sm" data-testid="cookies-checked">
          {checked}
        </Text>
      )}
      {error && (
        <Text c="red" size="sm" data-testid="browser-state-error">
          {error}
        </Text>
      )}
    </Card>
  );
}

export function SharesCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const [shares, setShares] = useState<ShareItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const load = useCallback(() => {
    accountShares(shop.id).then(
      (list) => {
        setShares(list);
        setError(null);
        setLoadFailed(false);
      },
      (e) => {
        setError(failureText(e, i18next.t));
        setLoadFailed(true);
      },
    );
  }, [shop.id]);
  useEffect(load, [load]);
  useReloadOnRecovery(loadFailed, load);
  return (
    <Card withBorder data-testid="shares-card">
      <Text fw={600}>{t("detail.shares")}</Text>
      {shares && shares.length === 0 && (
        <Text size="sm" c="dimmed" mt="xs">
          {t("detail.noShares")}
        </Text>
      )}
      {shares && shares.length > 0 && (
        <Table mt="xs">
          <Table.Tbody>
            {shares.map((s) => (
              <Table.Tr key={s.id} data-testid="share-row">
                <Table.Td data-cloud="1">{s.target}</Table.Td>
                <Table.Td data-testid="share-permission">{sharePermissionWords(s.permission)}</Table.Td>
                <Table.Td data-testid="share-status">{statusWords(s.status, "sharing")}</Table.Td>
              </Table.Tr>
            ))}
          </Table.Tbody>
        </Table>
      )}
      {error && (
        <Text c="red" size="sm">
          {error}
        </Text>
      )}
    </Card>
  );
}

export function RelatedLinks({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const id = enc(shop.id);
  const profile = shop.browserProfileId ? enc(shop.browserProfileId) : "";
  const links: [string, string][] = [
    ["health", `/health?accountId=${id}`],
    ["recordings", `/recordings?accountId=${id}`],
    ["aiTasks", `/ai?accountId=${id}`],
    ["fingerprint", profile ? `/profiles?profileId=${profile}&tab=fingerprint` : `/profiles`],
    ["urlAccess", `/url-policies?accountId=${id}`],
    ["audit", `/audit?accountId=${id}`],
  ];
  return (
    <Card withBorder data-testid="related-links" id="fingerprint">
      <Text fw={600}>{t("detail.links")}</Text>
      <Group gap="md" mt="xs">
        {links.map(([key, path]) => (
          <Anchor key={key} component="button" onClick={() => navigate(path)} data-testid={`link-${key}`}>
            {t(`detail.${key}`)}
          </Anchor>
        ))}
      </Group>
    </Card>
  );
}

// Clearing one attached site's data names the site, not the whole browser.
const clearSiteTitle = (link: AccountLink, t: TFunction) => t("workbench.clearSiteTitle", { name: link.name || link.id });
const clearedSiteText = (link: AccountLink, t: TFunction) => t("workbench.clearedSite", { name: link.name || link.id });

const DATA_SCOPES = [
  { value: "cookies", key: "workbench.scopeCookies" },
  { value: "siteStorage", key: "workbench.scopeSiteStorage" },
  { value: "httpCache", key: "workbench.scopeHttpCache" },
];

/**
 * The result of a cookie check in words: what it found and what to do. The cloud's own
 * sentence goes along when it was written for the person.
 */
function cookieCheckText(check: CookieCheck, t: (key: string) => string): string {
  // The check's message is the cloud's free text (answered with 200) and carries nothing else: its words are judged.
  const own = check.message && writtenForPerson(check.message) ? check.message : "";
  const words = check.valid === true ? t("cookieCheck.valid") : check.valid === false ? t("cookieCheck.invalid") : t("cookieCheck.unknown");
  return own ? `${words}（${own}）` : words;
}

/** Clearing the account's own browser, or one attached link's site (no HTTP cache then). */
export function ClearDataPanel({ shop, link, ask }: { shop: Shop; link: AccountLink | null; ask: ReturnType<typeof useConfirm>["ask"] }) {
  const { t } = useTranslation("accounts");
  const [kind, setKind] = useState<string>("cookies");
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const scopes = (link ? DATA_SCOPES.filter((s) => s.value !== "httpCache") : DATA_SCOPES).map((s) => ({ value: s.value, label: t(s.key) }));
  const clear = async () => {
    const warning = t(kind === "httpCache" ? "workbench.clearHttpCacheWarning" : "workbench.clearSiteWarning");
    const title = link ? clearSiteTitle(link, t) : t("workbench.clearBrowser");
    if (!(await ask({ title, message: `${warning}\n${t("workbench.clearIrreversible")}`, confirmLabel: t("workbench.clearConfirm") }))) return;
    try {
      const { base, jwt } = await cloudArgs();
      const answer = await rawInvoke("clear_account_browser_data_cmd", { parentId: shop.id, linkId: link?.id ?? null, kind, base, jwt });
      // One attached site's data was cleared, not the browser's: the words say which.
      const text = link ? clearedSiteText(link, t) : typeof answer === "string" ? answer : t("workbench.cleared");
      setResult({ ok: true, text });
      note(text, "success");
    } catch (error) {
      setResult({ ok: false, text: failureText(error, i18next.t) });
      note(failureText(error, i18next.t), "error");
    }
  };
  return (
    <Stack gap="xs" data-testid="clear-data-panel">
      <Group>
        {/* Wide enough for the longest scope's words in either language. */}
        <Select miw={320} style={{ flex: 1 }} value={kind} onChange={(v) => v && setKind(v)} data={scopes} allowDeselect={false} data-testid="clear-kind" />
        <Button variant="light" color="red" onClick={() => void clear()} data-testid="clear-data">
          {link ? t("workbench.clearSiteData") : t("workbench.clearBrowser")}
        </Button>
      </Group>
      {result && (
        <Text size="sm" c={result.ok ? "green" : "red"} data-testid="clear-result">
          {result.text}
        </Text>
      )}
    </Stack>
  );
}

export function BrowserDataCard({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  const confirm = useConfirm();
  if (!isDesktop()) return null;
  return (
    <Card withBorder data-testid="browser-data-card">
      <Text fw={600}>{t("workbench.browserData")}</Text>
      <div style={{ marginTop: 8 }}>
        <ClearDataPanel shop={shop} link={null} ask={confirm.ask} />
      </div>
      {confirm.dialog}
    </Card>
  );
}

export function ProvisionAlert({ shop }: { shop: Shop }) {
  const { t } = useTranslation("accounts");
  if (shop.provisionStatus !== "provisioning" && shop.provisionStatus !== "failed") return null;
  return (
    <Alert color={shop.provisionStatus === "failed" ? "red" : "blue"} data-testid="detail-provision">
      {t(`provision.${shop.provisionStatus}`)}
      {shop.provisionError ? ` · ${shop.provisionError}` : ""}
    </Alert>
  );
}
