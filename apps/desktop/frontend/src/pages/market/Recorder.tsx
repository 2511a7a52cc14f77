// The script recorder's actions on one recording, in its detail: a recording still being
// made is stopped; a finished one is saved as a private script, which then runs from its
// page in the market.
import { Alert, Button, Stack, Text, TextInput, Textarea } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { api } from "../../api/client";
import { FailureNotice } from "../../components/FailureNotice";

const recordingPath = (id: string, action: string) => `/recordings/${encodeURIComponent(id)}/${action}`;

export function RecorderActions({ row, close }: { row: Record<string, unknown>; close: () => void }) {
  const id = typeof row.id === "string" || typeof row.id === "number" ? String(row.id) : null;
  const [saved, setSaved] = useState<string | null>(typeof row.extensionId === "string" ? row.extensionId : null);
  if (id === null) return null;
  if (row.status === "recording") return <StopRecording id={id} close={close} />;
  if (saved !== null) return <SavedScript saved={saved} />;
  return <SaveScript id={id} row={row} onSaved={setSaved} />;
}

/** A recording still being made: stopped, and the detail closes. */
function StopRecording({ id, close }: { id: string; close: () => void }) {
  const { t } = useTranslation(["market", "common"]);
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<{ error: unknown } | null>(null);
  const stop = async () => {
    setBusy(true);
    setFailed(null);
    try {
      await api.post(recordingPath(id, "stop"));
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
      close();
    } catch (error) {
      setFailed({ error });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap="xs">
      <Text size="sm">{t("recorder.recordingNow")}</Text>
      <Button color="red" variant="light" loading={busy} onClick={() => void stop()} data-testid="recorder-stop" style={{ alignSelf: "flex-start" }}>
        {t("recorder.stop")}
      </Button>
      {failed && <FailureNotice compact error={failed.error} what={t("recorder.stop")} testId="recorder-error" />}
    </Stack>
  );
}

/** A saved script (the cloud named it when it gave its id): its page in the market. */
function SavedScript({ saved }: { saved: string }) {
  const { t } = useTranslation(["market", "common"]);
  const navigate = useNavigate();
  return (
    <Alert color="green" data-testid="recorder-saved">
      <Stack gap="xs">
        <Text size="sm">{t("recorder.saved")}</Text>
        {saved && (
          <Button size="xs" variant="light" onClick={() => navigate(`/market/${encodeURIComponent(saved)}`)} data-testid="recorder-open-script" style={{ alignSelf: "flex-start" }}>
            {t("recorder.openScript")}
          </Button>
        )}
      </Stack>
    </Alert>
  );
}

/** A finished recording saved as a private script under a name the person gives. */
function SaveScript({ id, row, onSaved }: { id: string; row: Record<string, unknown>; onSaved: (script: string) => void }) {
  const { t } = useTranslation(["market", "common"]);
  const queryClient = useQueryClient();
  const [name, setName] = useState(typeof row.name === "string" ? row.name : "");
  const [description, setDescription] = useState("");
  const [invalid, setInvalid] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<{ error: unknown } | null>(null);
  const save = async () => {
    if (!name.trim()) {
      setInvalid(true);
      return;
    }
    setInvalid(false);
    setBusy(true);
    setFailed(null);
    try {
      const script = await api.post<{ id?: unknown } | null>(recordingPath(id, "save-as-extension"), { name: name.trim(), description: description.trim() });
      await queryClient.invalidateQueries({ queryKey: ["resource"] });
      onSaved(typeof script?.id === "string" || typeof script?.id === "number" ? String(script.id) : "");
    } catch (error) {
      setFailed({ error });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Stack gap="xs" data-testid="recorder-save-form">
      <TextInput
        label={t("recorder.scriptName")}
        value={name}
        onChange={(e) => setName(e.currentTarget.value)}
        error={invalid ? t("recorder.nameRequired") : undefined}
        data-testid="recorder-name"
      />
      <Textarea label={t("recorder.scriptDescription")} value={description} onChange={(e) => setDescription(e.currentTarget.value)} data-testid="recorder-description" />
      <Button loading={busy} onClick={() => void save()} data-testid="recorder-save" style={{ alignSelf: "flex-start" }}>
        {t("recorder.save")}
      </Button>
      {failed && <FailureNotice compact error={failed.error} what={t("recorder.save")} testId="recorder-error" />}
    </Stack>
  );
}

/** In a market row's detail (an extension, or one's own private script): its page, where it is bought, installed and run. */
export function OpenExtension({ row, label, testId = "extension-open" }: { row: Record<string, unknown>; label: string; testId?: string }) {
  const navigate = useNavigate();
  if (typeof row.id !== "string" && typeof row.id !== "number") return null;
  return (
    <Button size="xs" variant="light" onClick={() => navigate(`/market/${encodeURIComponent(String(row.id))}`)} data-testid={testId} style={{ alignSelf: "flex-start" }}>
      {label}
    </Button>
  );
}

/** In a private script's detail: its page, where it is installed and run. */
export function OpenScript({ row }: { row: Record<string, unknown> }) {
  const { t } = useTranslation("market");
  return <OpenExtension row={row} label={t("recorder.openScript")} testId="script-open" />;
}
