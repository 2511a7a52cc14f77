// Fingerprint templates: preview, clone, apply to many profiles and export of one template;
// import of an exported template file; the presets.
import { Button, Checkbox, FileButton, Group, Stack, Text } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { FailureNotice } from "../../components/FailureNotice";
import { rowsOf } from "../../views/rows";
import { ListPage } from "../../views/ResourceView";

/** The chosen profiles get the template's fingerprint. */
function ApplyTemplate({ templateId }: { templateId: string }) {
  const { t } = useTranslation("protection");
  const profiles = useQuery({ queryKey: ["resource", "/browser-profiles"], queryFn: () => api.get<unknown>("/browser-profiles") });
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [state, setState] = useState<{ busy?: boolean; done?: boolean; error?: unknown }>({});
  const apply = async () => {
    setState({ busy: true });
    try {
      await api.post(`/fingerprint-templates/${encodeURIComponent(templateId)}/apply-batch`, { profileIds: [...chosen] });
      setState({ done: true });
    } catch (error) {
      setState({ error });
    }
  };
  const rows = rowsOf(profiles.data) ?? [];
  return (
    <Stack gap="xs" data-testid="template-apply">
      <Text size="sm">{t("templateTools.applyHint")}</Text>
      {profiles.isError && <FailureNotice compact error={profiles.error} what={t("templateTools.loadProfiles")} onRetry={() => void profiles.refetch()} />}
      {rows.map((p) => (
        <Checkbox
          key={String(p.id)}
          label={<span data-cloud="1">{String(p.name ?? p.id)}</span>}
          checked={chosen.has(String(p.id))}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            setChosen((c) => {
              const next = new Set(c);
              if (on) next.add(String(p.id));
              else next.delete(String(p.id));
              return next;
            });
          }}
          data-testid="template-apply-profile"
          data-profile={String(p.id)}
        />
      ))}
      <Button size="xs" w="fit-content" disabled={chosen.size === 0} loading={state.busy} onClick={() => void apply()} data-testid="template-apply-submit">
        {t("templateTools.apply", { count: chosen.size })}
      </Button>
      {state.done && (
        <Text size="sm" c="green" data-testid="template-applied">
          {t("templateTools.applied")}
        </Text>
      )}
      {state.error !== undefined && <FailureNotice compact error={state.error} what={t("templateTools.applyWhat")} testId="template-apply-error" />}
    </Stack>
  );
}

/** An exported template file sent back to the cloud. */
function ImportTemplate() {
  const { t } = useTranslation("protection");
  const queryClient = useQueryClient();
  const [state, setState] = useState<{ busy?: boolean; done?: boolean; error?: unknown; unreadable?: boolean }>({});
  const choose = async (file: File | null) => {
    if (!file) return;
    let template: unknown;
    try {
      template = JSON.parse(await file.text());
    } catch {
      setState({ unreadable: true });
      return;
    }
    if (template === null || typeof template !== "object" || Array.isArray(template)) {
      setState({ unreadable: true });
      return;
    }
    setState({ busy: true });
    try {
      await api.post("/fingerprint-templates/import", template);
      setState({ done: true });
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
    } catch (error) {
      setState({ error });
    }
  };
  return (
    <Group gap="xs">
      <FileButton onChange={(file) => void choose(file)} accept="application/json,.json">
        {(props) => (
          <Button {...props} size="xs" variant="light" loading={state.busy} data-testid="template-import">
            {t("templateTools.import")}
          </Button>
        )}
      </FileButton>
      {state.done && (
        <Text size="sm" c="green" data-testid="template-imported">
          {t("templateTools.imported")}
        </Text>
      )}
      {state.unreadable && (
        <Text size="sm" c="red" data-testid="template-import-unreadable">
          {t("templateTools.unreadable")}
        </Text>
      )}
      {state.error !== undefined && <FailureNotice compact error={state.error} what={t("templateTools.importWhat")} testId="template-import-error" />}
    </Group>
  );
}

export default function FingerprintTemplatesPage() {
  return (
    <ListPage
      ns="protection"
      title="templates.title"
      lists={[
        {
          label: "templates.tabs.templates",
          path: "/fingerprint-templates",
          actions: [
            { label: "preview", path: () => "/fingerprint-templates/preview", body: (id) => ({ templateId: id }) },
            { label: "clone", path: (id) => `/fingerprint-templates/${id}/clone` },
            { label: "applyBatch", path: (id) => `/fingerprint-templates/${id}/apply-batch`, panel: (id) => <ApplyTemplate templateId={id} /> },
            { label: "export", method: "GET", path: (id) => `/fingerprint-templates/${id}/export`, download: (id) => `fingerprint-template-${id}.json` },
          ],
        },
        { label: "templates.tabs.presets", path: "/fingerprint-templates/presets" },
      ]}
    >
      <ImportTemplate />
    </ListPage>
  );
}
