// A member's direct scopes (granted besides the member's roles), edited with the scope
// picker; scopes outside the catalogue that the member holds are kept as they are.
import { Alert, Button, Group, Loader, Stack, Text } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useSellerApi } from "../views/clients";
import { FailureNotice } from "../components/FailureNotice";
import { ScopePicker, scopesOf } from "./RoleEditor";

export function DirectScopes({ org, userId }: { org: string; userId: string }) {
  const { t } = useTranslation("members");
  const api = useSellerApi();
  const path = `/enterprises/${encodeURIComponent(org)}/members/${encodeURIComponent(userId)}/direct-scopes`;
  const current = useQuery({ queryKey: ["direct-scopes", path], queryFn: () => api.get<unknown>(path) });
  const [scopes, setScopes] = useState<string[] | null>(null);
  const [saved, setSaved] = useState<{ ok: true } | { ok: false; error: unknown } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (current.isSuccess) setScopes(scopesOf(current.data));
  }, [current.isSuccess, current.data]);

  if (current.isPending) return <Loader size="sm" />;
  if (current.isError) {
    return <FailureNotice error={current.error} what={t("directScopes.loadWhat")} onRetry={() => void current.refetch()} testId="direct-scopes-failure" />;
  }
  const save = async () => {
    setBusy(true);
    setSaved(null);
    try {
      await api.put(path, { scopes: scopes ?? [] });
      setSaved({ ok: true });
    } catch (e) {
      setSaved({ ok: false, error: e });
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
      {saved?.ok && (
        <Alert color="green" data-testid="direct-scopes-message">
          {t("directScopes.saved")}
        </Alert>
      )}
      {saved && !saved.ok && <FailureNotice error={saved.error} what={t("directScopes.saveWhat")} testId="direct-scopes-failure" />}
      <Group justify="flex-end">
        <Button loading={busy} onClick={() => void save()} data-testid="direct-scopes-save">
          {t("directScopes.save")}
        </Button>
      </Group>
    </Stack>
  );
}
