// One store's support mailbox: bind it with a one-off IMAP login probe, or unbind it. A
// failure reads in the person's words: the cloud's reason when it explained a refusal (the
// probe's answer), else what went wrong and what to do.
import { Alert, Button, Group, PasswordInput, Stack, TextInput, Title } from "@mantine/core";
import i18next from "i18next";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router-dom";
import { api } from "../../api/client";
import { failureText } from "../../wire/failure";
import { confirmAction } from "../../app/confirm";

type Result = { ok: true; latencyMs: number } | { ok: false; error: string } | null;

export default function ShopMailboxPage() {
  const shopId = useParams().shopId ?? "";
  // What was typed for one store never goes to another one opened after it.
  return <ShopMailbox key={shopId} shopId={shopId} />;
}

function ShopMailbox({ shopId }: { shopId: string }) {
  const { t } = useTranslation("commerce");
  const path = `/seller/shops/${encodeURIComponent(shopId)}/mailbox-credential`;
  const [loginEmail, setLoginEmail] = useState("");
  const [password, setPassword] = useState("");
  const [providerHint, setProviderHint] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<Result>(null);

  const bind = async () => {
    setBusy(true);
    setResult(null);
    try {
      const reply = await api.post<{ bindingId: string; latencyMs: number }>(path, { loginEmail, passwordPlain: password, providerHint });
      setResult({ ok: true, latencyMs: Number(reply?.latencyMs ?? 0) });
      setPassword("");
    } catch (e) {
      setResult({ ok: false, error: failureText(e, i18next.t) });
    } finally {
      setBusy(false);
    }
  };

  const unbind = async () => {
    if (!(await confirmAction(t("mailbox.unbindConfirm")))) return;
    setBusy(true);
    try {
      await api.delete(path);
      setResult(null);
    } catch (e) {
      setResult({ ok: false, error: failureText(e, i18next.t) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Stack gap="lg" maw={520} data-testid="page">
      <Title order={2} data-testid="page-title">
        {t("mailbox.title")}
      </Title>
      <Alert color="blue">{t("mailbox.note")}</Alert>
      <TextInput label={t("mailbox.loginEmail")} value={loginEmail} onChange={(e) => setLoginEmail(e.currentTarget.value)} name="loginEmail" />
      <PasswordInput label={t("mailbox.password")} value={password} onChange={(e) => setPassword(e.currentTarget.value)} name="passwordPlain" />
      <TextInput label={t("mailbox.providerHint")} value={providerHint} onChange={(e) => setProviderHint(e.currentTarget.value)} name="providerHint" />
      <Group>
        <Button loading={busy} disabled={!loginEmail || !password} onClick={() => void bind()} data-testid="mailbox-bind">
          {t("mailbox.bind")}
        </Button>
        <Button variant="light" color="red" disabled={busy} onClick={() => void unbind()} data-testid="mailbox-unbind">
          {t("mailbox.unbind")}
        </Button>
      </Group>
      {result && (
        <Alert color={result.ok ? "green" : "red"} title={result.ok ? "成功" : "失败"} data-testid="mailbox-result">
          {result.ok ? `IMAP 探测 ${result.latencyMs} ms` : result.error}
        </Alert>
      )}
    </Stack>
  );
}
