// A member's roles, chosen from the organisation's roles and saved as a whole.
import { Alert, Button, Checkbox, Group, Loader, Stack, Text } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useSellerApi } from "../views/clients";
import { rowsOf } from "../views/rows";
import { FailureNotice } from "../components/FailureNotice";

/** The roles a member holds, by id or name, as the member list gives them. */
export function heldRoles(member: Record<string, unknown>): string[] {
  const list = Array.isArray(member.roles) ? member.roles : typeof member.role === "string" && member.role ? [member.role] : [];
  return list.flatMap((r) => (typeof r === "string" ? [r] : r && typeof r === "object" && typeof (r as { id?: unknown }).id === "string" ? [(r as { id: string }).id] : []));
}

export function MemberRoles({ org, userId, member }: { org: string; userId: string; member: Record<string, unknown> }) {
  const { t } = useTranslation("members");
  const api = useSellerApi();
  const queryClient = useQueryClient();
  const e = `/enterprises/${encodeURIComponent(org)}`;
  const roles = useQuery({ queryKey: ["resource", `${e}/roles`], queryFn: () => api.get<unknown>(`${e}/roles`) });
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(heldRoles(member)));
  const [saved, setSaved] = useState<{ ok: true } | { ok: false; error: unknown } | null>(null);
  const [busy, setBusy] = useState(false);
  if (roles.isPending) return <Loader size="sm" />;
  if (roles.isError) return <FailureNotice error={roles.error} what={t("memberRoles.loadWhat")} onRetry={() => void roles.refetch()} testId="member-roles-failure" />;
  const options = (rowsOf(roles.data) ?? []).flatMap((r) => {
    const id = typeof r.id === "string" ? r.id : typeof r.name === "string" ? r.name : null;
    return id ? [{ id, name: typeof r.name === "string" ? r.name : id }] : [];
  });
  // A role the member holds by name counts as the role of that name.
  const holds = (o: { id: string; name: string }) => chosen.has(o.id) || chosen.has(o.name);
  const toggle = (o: { id: string; name: string }, on: boolean) =>
    setChosen((c) => {
      const next = new Set([...c].filter((r) => r !== o.id && r !== o.name));
      if (on) next.add(o.id);
      return next;
    });
  const save = async () => {
    setBusy(true);
    setSaved(null);
    try {
      await api.put(`${e}/members/${encodeURIComponent(userId)}/roles`, { roles: options.filter(holds).map((o) => o.id) });
      setSaved({ ok: true });
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
    } catch (error) {
      setSaved({ ok: false, error });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap="xs" data-testid="member-roles">
      {options.length === 0 && <Text c="dimmed">{t("memberRoles.none")}</Text>}
      {options.map((o) => (
        <div key={o.id} data-role={o.id}>
          <Checkbox label={<span data-cloud="1">{o.name}</span>} checked={holds(o)} onChange={(ev) => toggle(o, ev.currentTarget.checked)} />
        </div>
      ))}
      {saved?.ok && (
        <Alert color="green" data-testid="member-roles-message">
          {t("memberRoles.saved")}
        </Alert>
      )}
      {saved && !saved.ok && <FailureNotice compact error={saved.error} what={t("memberRoles.saveWhat")} testId="member-roles-failure" />}
      <Group justify="flex-end">
        <Button size="xs" loading={busy} onClick={() => void save()} data-testid="member-roles-save">
          {t("memberRoles.save")}
        </Button>
      </Group>
    </Stack>
  );
}
