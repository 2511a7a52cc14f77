// A member's direct scopes (granted besides the member's roles), edited with the scope
// picker; scopes outside the catalogue that the member holds are kept as they are.
import { Alert, Button, Group, Loader, Stack, Text } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { ScopePicker, scopesOf } from "./RoleEditor";

export function DirectScopes({ org, userId }: { org: string; userId: string }) {
  const { t } = useTranslation("enterpriseAdmin");
  const path = `/enterprises/${encodeURIComponent(org)}/members/${encodeURIComponent(userId)}/direct-scopes`;
  const current = useQuery({ queryKey: ["direct-scopes", path], queryFn: () => api.get<unknown>(path) });
  const [scopes, setScopes] = useState<string[] | null>(null);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (current.isSuccess) setScopes(scopesOf(current.data));
  }, [current.isSuccess, current.data]);

  if (current.isPending) return <Loader size="sm" />;
  if (current.isError) return <Alert color="red">{current.error instanceof Error ? current.error.message : String(current.error)}</Alert>;
  const save = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await api.put(path, { scopes: scopes ?? [] });
      setMessage({ ok: true, text: t("directScopes.saved") });
    } catch (e) {
      setMessage({ ok: false, text: e instanceof Error ? e.message : String(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack data-testid="direct-scopes">
      <Text size="sm" c="dimmed">
        {t("directScopes.hint")}
      </Text>
      <ScopePicker value={scopes ?? []} onChange={setScopes} />
      {message && (
        <Alert color={message.ok ? "green" : "red"} data-testid="direct-scopes-message">
          {message.text}
        </Alert>
      )}
      <Group justify="flex-end">
        <Button loading={busy} onClick={() => void save()} data-testid="direct-scopes-save">
          {t("directScopes.save")}
        </Button>
      </Group>
    </Stack>
  );
}
