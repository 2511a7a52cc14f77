// Personal settings: profile name and e-mail, password change on the identity service's
// account page, binding of a messaging account for sign-in, notification switches,
// language, sidebar preference and the time zone in use.
import { Alert, Button, Card, Group, SegmentedControl, Stack, Switch, Text, TextInput, Title } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { accessTokenForCall } from "../auth/session";
import { API_BASE, IDENTITY_BASE } from "../config";
import { failureText } from "../wire/failure";
import { chooseLanguage, i18next, type Language } from "../i18n";
import { openExternal } from "../app/external";
import {
  IM_PROVIDERS,
  notificationSwitches,
  NOTIFICATION_KINDS,
  onSidebarPreference,
  setSidebarCollapsed,
  sidebarCollapsed,
  startImBinding,
  type NotificationKind,
} from "../settings/personal";

const errorText = (e: unknown) => failureText(e, i18next.t);

async function postLinkInit(path: string, token: string, body: unknown): Promise<{ status: number; body: unknown }> {
  const response = await fetch(`${API_BASE}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });
  const text = await response.text().catch(() => "");
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  return { status: response.status, body: parsed };
}

function ProfileCard() {
  const { t } = useTranslation("settings");
  const profile = useQuery({ queryKey: ["personal", "profile"], queryFn: () => api.get<Record<string, unknown>>("/users/me/profile") });
  const [name, setName] = useState("");
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => {
    const shown = profile.data?.displayName;
    if (typeof shown === "string") setName(shown);
  }, [profile.data]);
  const email = profile.data?.email;
  const save = async () => {
    setMessage(null);
    try {
      await api.patch("/users/me/profile", { displayName: name.trim() });
      setMessage({ ok: true, text: t("personal.saved") });
    } catch (e) {
      setMessage({ ok: false, text: errorText(e) });
    }
  };
  return (
    <Card withBorder>
      <Stack gap="xs">
        <Text fw={600}>{t("personal.profile")}</Text>
        {profile.isError && <Alert color="red">{errorText(profile.error)}</Alert>}
        <TextInput label={t("personal.name")} value={name} onChange={(e) => setName(e.currentTarget.value)} data-testid="personal-name" />
        <Text size="sm" data-testid="personal-email">
          {t("personal.email")}: {typeof email === "string" ? email : "—"}
        </Text>
        <Group>
          <Button size="xs" disabled={!name.trim()} onClick={() => void save()} data-testid="personal-save">
            {t("personal.save")}
          </Button>
          <Button size="xs" variant="light" onClick={() => void openExternal(`${IDENTITY_BASE}/profile`).catch(() => {})} data-testid="personal-password">
            {t("personal.changePassword")}
          </Button>
        </Group>
        {message && (
          <Text size="sm" c={message.ok ? "green" : "red"} data-testid="personal-message">
            {message.text}
          </Text>
        )}
      </Stack>
    </Card>
  );
}

function ImBindingCard() {
  const { t } = useTranslation("settings");
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const bind = async (provider: string) => {
    setBusy(provider);
    setError(null);
    const token = await accessTokenForCall().catch(() => null);
    const outcome = await startImBinding(provider, token, postLinkInit);
    if ("url" in outcome) {
      window.location.assign(outcome.url);
      return;
    }
    setError(outcome.error);
    setBusy(null);
  };
  return (
    <Card withBorder>
      <Stack gap="xs">
        <Text fw={600}>{t("personal.imBinding")}</Text>
        <Group>
          {IM_PROVIDERS.map((p) => (
            <Button
              key={p.id}
              size="xs"
              variant="light"
              loading={busy === p.id}
              disabled={busy !== null && busy !== p.id}
              onClick={() => void bind(p.id)}
              data-testid={`personal-bind-${p.id}`}
            >
              {t(`personal.providers.${p.id}`)}
            </Button>
          ))}
        </Group>
        {error && (
          <Alert color="red" data-testid="personal-bind-error">
            {error}
          </Alert>
        )}
      </Stack>
    </Card>
  );
}

function NotificationCard() {
  const { t } = useTranslation("settings");
  const queryClient = useQueryClient();
  const key = ["personal", "notifications"];
  const prefs = useQuery({ queryKey: key, queryFn: () => api.get("/users/me/notifications") });
  const [error, setError] = useState<string | null>(null);
  const switches = notificationSwitches(prefs.data);
  const change = async (kind: NotificationKind, on: boolean) => {
    setError(null);
    const next = { ...switches, [kind]: on };
    queryClient.setQueryData(key, next);
    try {
      await api.put("/users/me/notifications", next);
    } catch (e) {
      setError(errorText(e));
      void queryClient.invalidateQueries({ queryKey: key });
    }
  };
  return (
    <Card withBorder>
      <Stack gap="xs">
        <Text fw={600}>{t("personal.notifications")}</Text>
        {prefs.isError && <Alert color="red">{errorText(prefs.error)}</Alert>}
        {prefs.isSuccess &&
          NOTIFICATION_KINDS.map((kind) => (
            <Switch
              key={kind}
              label={t(`personal.kinds.${kind}`)}
              checked={switches[kind]}
              onChange={(e) => void change(kind, e.currentTarget.checked)}
              data-testid={`personal-notify-${kind}`}
            />
          ))}
        {error && (
          <Alert color="red" data-testid="personal-notify-error">
            {error}
          </Alert>
        )}
      </Stack>
    </Card>
  );
}

export default function PersonalSettingsPage() {
  const { t, i18n } = useTranslation("settings");
  const english = i18n.language === "en-US";
  const collapsed = useSyncExternalStore(onSidebarPreference, sidebarCollapsed);
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {english ? "My Profile" : "个人中心"}
      </Title>
      <ProfileCard />
      <ImBindingCard />
      <NotificationCard />
      <Card withBorder>
        <Stack gap="xs">
          <Text fw={600}>{english ? "Language" : "语言"}</Text>
          <SegmentedControl
            data-testid="language-switch"
            value={english ? "en-US" : "zh-CN"}
            onChange={(value) => void chooseLanguage(value as Language)}
            data={[
              { value: "zh-CN", label: "简体中文" },
              { value: "en-US", label: "English" },
            ]}
          />
          <Switch
            label={t("personal.sidebarCollapsed")}
            checked={collapsed}
            onChange={(e) => setSidebarCollapsed(e.currentTarget.checked)}
            data-testid="personal-sidebar"
          />
          <Text size="sm" data-testid="personal-timezone">
            {t("personal.timeZone")}: {zone}
          </Text>
        </Stack>
      </Card>
    </Stack>
  );
}
