// A new custom device: its name, how it is reached and its credentials, checked here before
// anything is sent; a connection test on the cloud's side; then the creation, after which
// the list shows the device from the cloud.
import { Alert, Button, Card, Code, Group, NativeSelect, PasswordInput, Stack, Text, Textarea, TextInput, Title } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import {
  createDevice,
  DEVICE_PROTOCOLS,
  deviceProblems,
  emptyDevice,
  loadDevice,
  testDevice,
  updateDevice,
  type DeviceDraft,
  type DeviceProtocol,
  type DeviceTest,
} from "../../devices/customDevices";
import { useReloadOnRecovery } from "../../api/useRecovery";
import { FailureNotice } from "../../components/FailureNotice";

function TestResult({ result }: { result: DeviceTest }) {
  const { t } = useTranslation(["devices", "common"]);
  const [open, setOpen] = useState(false);
  if (result.ok) {
    return (
      <Alert color="green" data-testid="device-test-ok">
        {t("custom.form.testOk", { ms: result.latencyMs ?? "—", ip: result.exitIp ?? "—" })}
      </Alert>
    );
  }
  return (
    <Alert color="red" data-testid="device-test-failed">
      <Stack gap={6}>
        <Text size="sm">{t("custom.form.testFailed")}</Text>
        {result.error && (
          <>
            <Button size="xs" variant="subtle" color="gray" style={{ alignSelf: "flex-start" }} onClick={() => setOpen((o) => !o)} data-testid="device-test-details">
              {open ? t("common:actions.hideDetails") : t("common:actions.details")}
            </Button>
            {open && (
              <Code block data-cloud="1">
                {result.error}
              </Code>
            )}
          </>
        )}
      </Stack>
    </Alert>
  );
}

/** An edited device's stored fields: loading, failed to load, or the device. */
function useStoredDevice(id: string | undefined, fill: (d: DeviceDraft) => void) {
  const [state, setState] = useState<{ loading: boolean; error: unknown; hasPassword: boolean }>({ loading: id !== undefined, error: null, hasPassword: false });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (id === undefined) return;
    let live = true;
    setState({ loading: true, error: null, hasPassword: false });
    loadDevice(id).then(
      (stored) => {
        if (!live) return;
        fill(stored.draft);
        setState({ loading: false, error: null, hasPassword: stored.hasPassword });
      },
      (error: unknown) => live && setState({ loading: false, error, hasPassword: false }),
    );
    return () => {
      live = false;
    };
  }, [id, attempt]);
  const retry = () => setAttempt((n) => n + 1);
  useReloadOnRecovery(state.error !== null, retry);
  return { ...state, retry };
}

/** A new device, or (with `deviceId`) the one kept under that id, edited and saved. */
export function CustomDeviceForm({ deviceId }: { deviceId?: string } = {}) {
  const { t } = useTranslation(["devices", "common"]);
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [draft, setDraft] = useState<DeviceDraft>(emptyDevice);
  const stored = useStoredDevice(deviceId, setDraft);
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState<"test" | "save" | null>(null);
  const [tested, setTested] = useState<DeviceTest | null>(null);
  const [failed, setFailed] = useState<{ what: string; error: unknown } | null>(null);
  const problems = deviceProblems(draft);
  const invalid = Object.keys(problems).length > 0;
  const set = (k: keyof DeviceDraft) => (e: { currentTarget: { value: string } }) => {
    const value = e.currentTarget.value;
    setDraft((d) => ({ ...d, [k]: value }));
    setTested(null);
  };
  const error = (k: keyof DeviceDraft) => (tried && problems[k] ? t(`custom.invalid.${problems[k]}`) : undefined);
  const run = async (kind: "test" | "save") => {
    setTried(true);
    // The test needs only the connection; saving needs the name too.
    const blocking = kind === "test" ? (["host", "port", "username"] as const).some((k) => problems[k]) : invalid;
    if (blocking) return;
    setBusy(kind);
    setFailed(null);
    try {
      if (kind === "test") {
        setTested(await testDevice(draft));
      } else {
        if (deviceId) await updateDevice(deviceId, draft);
        else await createDevice(draft);
        await queryClient.invalidateQueries({ queryKey: ["resource"] });
        navigate("/devices/custom", { state: deviceId ? { saved: draft.name.trim() } : { created: draft.name.trim() } });
      }
    } catch (e) {
      setFailed({ what: t(kind === "test" ? "custom.form.testWhat" : "custom.form.saveWhat"), error: e });
    } finally {
      setBusy(null);
    }
  };
  return (
    <Stack gap="lg" data-testid="page">
      <Title order={2} data-testid="page-title">
        {t(deviceId ? "custom.editTitle" : "custom.addTitle")}
      </Title>
      <Text c="dimmed">{t(deviceId ? "custom.editHint" : "custom.addHint")}</Text>
      {stored.error !== null && <FailureNotice error={stored.error} what={t("custom.form.loadWhat")} testId="device-load-error" onRetry={stored.retry} />}
      <Card withBorder maw={640} data-testid="device-form" data-loading={stored.loading ? "1" : undefined}>
        <Stack gap="sm">
          <TextInput label={t("custom.form.name")} withAsterisk value={draft.name} error={error("name")} onChange={set("name")} data-testid="device-name" />
          <ConnectionFields
            draft={draft}
            set={set}
            error={error}
            hasPassword={stored.hasPassword}
            setProtocol={(protocol) => {
              setDraft((d) => ({ ...d, protocol }));
              setTested(null);
            }}
          />
          <Textarea label={t("custom.form.note")} autosize minRows={2} value={draft.note} error={error("note")} onChange={set("note")} data-testid="device-note" />
          {tried && invalid && (
            <Text size="sm" c="red" data-testid="device-invalid">
              {t("custom.form.fixFields")}
            </Text>
          )}
          {tested && <TestResult result={tested} />}
          {failed && <FailureNotice compact error={failed.error} what={failed.what} testId="device-error" />}
          <FormButtons busy={busy} canSave={!stored.loading && stored.error === null} run={(kind) => void run(kind)} />
        </Stack>
      </Card>
    </Stack>
  );
}

type FieldChange = (k: keyof DeviceDraft) => (e: { currentTarget: { value: string } }) => void;

/** How the device is reached: protocol, host and port, and its credentials. */
function ConnectionFields(props: {
  draft: DeviceDraft;
  set: FieldChange;
  error: (k: keyof DeviceDraft) => string | undefined;
  hasPassword: boolean;
  setProtocol: (protocol: DeviceProtocol) => void;
}) {
  const { t } = useTranslation(["devices", "common"]);
  const { draft, set, error, hasPassword, setProtocol } = props;
  return (
    <>
      <Group grow align="flex-start">
        <NativeSelect
          label={t("custom.form.protocol")}
          value={draft.protocol}
          onChange={(e) => setProtocol(e.currentTarget.value as DeviceProtocol)}
          data={DEVICE_PROTOCOLS.map((p) => ({ value: p, label: t(`custom.protocols.${p}`) }))}
          data-testid="device-protocol"
        />
        <TextInput
          label={t("custom.form.host")}
          withAsterisk
          placeholder={t("custom.form.hostPlaceholder")}
          value={draft.host}
          error={error("host")}
          onChange={set("host")}
          data-testid="device-host"
        />
        <TextInput label={t("custom.form.port")} withAsterisk inputMode="numeric" value={draft.port} error={error("port")} onChange={set("port")} data-testid="device-port" />
      </Group>
      <Group grow align="flex-start">
        <TextInput label={t("custom.form.username")} value={draft.username} error={error("username")} onChange={set("username")} autoComplete="off" data-testid="device-username" />
        <PasswordInput
          label={t("custom.form.password")}
          placeholder={hasPassword ? t("custom.form.passwordKept") : undefined}
          value={draft.password}
          onChange={set("password")}
          autoComplete="new-password"
          data-testid="device-password"
        />
      </Group>
    </>
  );
}

/** Test the connection, save, or go back to the list. */
function FormButtons({ busy, canSave, run }: { busy: "test" | "save" | null; canSave: boolean; run: (kind: "test" | "save") => void }) {
  const { t } = useTranslation(["devices", "common"]);
  const navigate = useNavigate();
  return (
    <Group>
      <Button variant="light" loading={busy === "test"} disabled={busy !== null} onClick={() => run("test")} data-testid="device-test">
        {t("custom.form.test")}
      </Button>
      <Button loading={busy === "save"} disabled={busy !== null || !canSave} onClick={() => run("save")} data-testid="device-save">
        {t("custom.form.save")}
      </Button>
      <Button variant="default" disabled={busy !== null} onClick={() => navigate("/devices/custom")} data-testid="device-cancel">
        {t("custom.form.cancel")}
      </Button>
    </Group>
  );
}
