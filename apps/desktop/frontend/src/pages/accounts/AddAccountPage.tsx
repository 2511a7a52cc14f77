// The create-account flow: six steps, each checked before the next, then the cloud's
// provisioning followed through the real-time channel (with a read of the account as a
// fallback while it runs), ending on the new account's workbench or on its error with
// everything entered kept.
import { Alert, Button, Group, List, Loader, PasswordInput, SegmentedControl, Select, Stack, Stepper, TagsInput, Text, Textarea, TextInput, Title } from "@mantine/core";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { onAccountProvision } from "../../api/realtime";
import { exitIps, provisionAccount, provisionRegions, sellerProfiles, type ExitIp, type ProfileItem } from "../../accounts/families";
import {
  ACCOUNT_TYPES,
  BROWSER_KINDS,
  emptyDraft,
  progressSteps,
  provisionStepWords,
  validateStep,
  WIZARD_STEPS,
  type AccountDraft,
  type ProvisionEvent,
  type StepErrors,
  type WizardStep,
} from "../../accounts/wizard";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";
import { getShop } from "./shops";

const FALLBACK_REGIONS = ["us-east", "us-west", "eu-central", "uk-london", "jp-tokyo", "sg", "hk"];
const POLL_MS = 5_000;

interface Provisioning {
  accountId: string;
  phase: "provisioning" | "failed";
  error: string | null;
}

export default function AddAccountPage() {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const [draft, setDraft] = useState<AccountDraft>(emptyDraft);
  const [active, setActive] = useState(0);
  const [errors, setErrors] = useState<StepErrors>({});
  const [regions, setRegions] = useState<{ value: string; label: string }[]>([]);
  const [ips, setIps] = useState<ExitIp[]>([]);
  const [profiles, setProfiles] = useState<ProfileItem[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const [provisioning, setProvisioning] = useState<Provisioning | null>(null);
  const [events, setEvents] = useState<ProvisionEvent[]>([]);
  // The account whose provisioning failed: sending again retries it rather than adding another.
  const failedAccount = useRef<string | null>(null);
  const step: WizardStep = WIZARD_STEPS[active]!;

  useEffect(() => {
    provisionRegions().then(setRegions, () => setRegions([]));
    exitIps().then(setIps, () => setIps([]));
    sellerProfiles().then(setProfiles, () => setProfiles([]));
  }, []);

  // Events may come before the cloud's answer names the account: all are kept, and the
  // ones of this account are read once it is known.
  useEffect(() => onAccountProvision((event) => setEvents((list) => [...list, event])), []);

  const mine = useMemo(() => (provisioning ? events.filter((e) => e.accountId === provisioning.accountId) : []), [events, provisioning]);

  const finish = (status: string, error: string | null, accountId: string) => {
    if (status === "ready") {
      navigate(`/accounts/${encodeURIComponent(accountId)}`);
    } else if (status === "failed") {
      failedAccount.current = accountId;
      setProvisioning({ accountId, phase: "failed", error: error || t("wizard.provisionFailed") });
    }
  };

  useEffect(() => {
    if (!provisioning || provisioning.phase !== "provisioning") return;
    const last = mine[mine.length - 1];
    if (last && last.status !== "provisioning") finish(last.status, last.error, last.accountId);
  }, [mine, provisioning]);

  // A fallback while the real-time channel is down: the account's own status.
  useEffect(() => {
    if (!provisioning || provisioning.phase !== "provisioning") return;
    const id = provisioning.accountId;
    const timer = setInterval(() => {
      getShop(id).then(
        (shop) => {
          const s = shop as unknown as { provisionStatus?: string; provisionError?: string | null };
          if (s.provisionStatus === "ready" || s.provisionStatus === "failed") finish(s.provisionStatus, s.provisionError ?? null, id);
        },
        () => undefined,
      );
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [provisioning]);

  const set = <K extends keyof AccountDraft>(key: K, value: AccountDraft[K]) => {
    setDraft((d) => ({ ...d, [key]: value }));
    setErrors((e) => ({ ...e, [key]: undefined }));
  };
  const err = (key: keyof AccountDraft) => (errors[key] ? t(errors[key]!) : undefined);

  const next = () => {
    const found = validateStep(step, draft);
    setErrors(found);
    if (Object.keys(found).length === 0) setActive((a) => Math.min(a + 1, WIZARD_STEPS.length - 1));
  };
  const back = () => setActive((a) => Math.max(a - 1, 0));

  const submit = async () => {
    const found = validateStep("confirm", draft);
    if (Object.keys(found).length > 0) {
      setErrors(found);
      setActive(WIZARD_STEPS.findIndex((s) => Object.keys(validateStep(s, draft)).length > 0));
      return;
    }
    setSubmitting(true);
    setSubmitError(null);
    try {
      const reply = await provisionAccount(draft, failedAccount.current ?? undefined);
      setEvents((list) => list.filter((e) => e.accountId !== reply.accountId || e.status === "provisioning"));
      setProvisioning({ accountId: reply.accountId, phase: "provisioning", error: null });
      if (reply.status === "ready" || reply.status === "failed") finish(reply.status, null, reply.accountId);
    } catch (error) {
      setSubmitError(failureText(error, i18next.t));
    } finally {
      setSubmitting(false);
    }
  };

  if (provisioning?.phase === "provisioning") {
    const steps = progressSteps(mine);
    const ip = [...mine].reverse().find((e) => e.ip)?.ip;
    return (
      <Stack gap="md" data-testid="provision-progress">
        <Title order={2} data-testid="page-title">
          {t("wizard.title")}
        </Title>
        <Group gap="xs">
          <Loader size="sm" />
          <Text data-testid="provision-status">{t("wizard.provisioning", { name: draft.name })}</Text>
        </Group>
        <List data-testid="provision-steps">
          {steps.map((s) => (
            <List.Item key={s} data-testid="provision-step" data-step={s}>
              {provisionStepWords(s, t)}
            </List.Item>
          ))}
        </List>
        {ip && <Text data-testid="provision-ip">{t("wizard.provisionIp", { ip })}</Text>}
      </Stack>
    );
  }

  const typeData = ACCOUNT_TYPES.map((value) => ({ value, label: t(`types.${value}`) }));
  // A region the cloud names only by its code reads by its place, in the interface's language.
  const regionLabel = (code: string, label = code) => (label === code ? t(`regionNames.${code}`, { defaultValue: code }) : label);
  const regionData = (regions.length > 0 ? regions : FALLBACK_REGIONS.map((r) => ({ value: r, label: r }))).map((r) => ({
    value: r.value,
    label: regionLabel(r.value, r.label),
  }));
  const summary: [string, string][] = [
    [t("wizard.fields.name"), draft.name],
    [t("wizard.fields.platform"), `${draft.platformId} ${draft.marketplace}`.trim()],
    [t("wizard.fields.tags"), draft.tags.join(", ")],
    [t("wizard.fields.type"), t(`types.${draft.accountType}`)],
    [t("wizard.fields.holder"), draft.holder],
    [t("wizard.fields.login"), draft.loginUsername],
    [t("wizard.fields.mailbox"), draft.mailboxAddress],
    [t("wizard.fields.otpEmail"), draft.otpEmail],
    [t("wizard.fields.recoveryEmail"), draft.recoveryEmail],
    [
      t("wizard.fields.region"),
      draft.exitIpId
        ? (ips.find((i) => i.id === draft.exitIpId)?.ip ?? draft.exitIpId)
        : (regionData.find((r) => r.value === draft.region)?.label ?? draft.region),
    ],
    [
      t("wizard.fields.profile"),
      draft.profileMode === "existing" ? (profiles.find((p) => p.id === draft.profileId)?.name ?? draft.profileId) : `${t("wizard.newProfile")} · ${t(`kinds.${draft.browserKind}`)}`,
    ],
  ];

  return (
    <Stack gap="md" data-testid="add-account-page">
      <Title order={2} data-testid="page-title">
        {t("wizard.title")}
      </Title>
      {provisioning?.phase === "failed" && (
        <Alert color="red" data-testid="provision-error">
          {provisioning.error}
        </Alert>
      )}
      <Stepper active={active} onStepClick={(i) => i < active && setActive(i)} size="sm">
        <Stepper.Step label={t("wizard.steps.info")} data-testid="step-info">
          <Stack gap="sm" maw={480}>
            <TextInput label={t("wizard.fields.name")} value={draft.name} onChange={(e) => set("name", e.currentTarget.value)} error={err("name")} data-testid="field-name" />
            <TextInput label={t("wizard.fields.platform")} value={draft.platformId} onChange={(e) => set("platformId", e.currentTarget.value)} error={err("platformId")} placeholder="amazon" data-testid="field-platform" />
            <TextInput label={t("wizard.fields.marketplace")} value={draft.marketplace} onChange={(e) => set("marketplace", e.currentTarget.value)} placeholder="US" data-testid="field-marketplace" />
            <TagsInput label={t("wizard.fields.tags")} value={draft.tags} onChange={(v) => set("tags", v)} data-testid="field-tags" />
          </Stack>
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.identity")} data-testid="step-identity">
          <Stack gap="sm" maw={480}>
            <Select label={t("wizard.fields.type")} data={typeData} value={draft.accountType} onChange={(v) => v && set("accountType", v as AccountDraft["accountType"])} error={err("accountType")} allowDeselect={false} data-testid="field-type" />
            <TextInput label={t("wizard.fields.holder")} value={draft.holder} onChange={(e) => set("holder", e.currentTarget.value)} error={err("holder")} data-testid="field-holder" />
            {draft.accountType === "remote" && (
              <TextInput label={t("wizard.fields.remoteHost")} value={draft.remoteHost} onChange={(e) => set("remoteHost", e.currentTarget.value)} error={err("remoteHost")} data-testid="field-remote-host" />
            )}
          </Stack>
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.credentials")} data-testid="step-credentials">
          <Stack gap="sm" maw={480}>
            <TextInput label={t("wizard.fields.login")} value={draft.loginUsername} onChange={(e) => set("loginUsername", e.currentTarget.value)} error={err("loginUsername")} autoComplete="off" data-testid="field-login" />
            <PasswordInput label={t("wizard.fields.password")} value={draft.loginPassword} onChange={(e) => set("loginPassword", e.currentTarget.value)} error={err("loginPassword")} autoComplete="new-password" data-testid="field-password" />
            <TextInput label={t("wizard.fields.mailbox")} value={draft.mailboxAddress} onChange={(e) => set("mailboxAddress", e.currentTarget.value)} error={err("mailboxAddress")} data-testid="field-mailbox" />
            <PasswordInput label={t("wizard.fields.mailboxPassword")} value={draft.mailboxPassword} onChange={(e) => set("mailboxPassword", e.currentTarget.value)} error={err("mailboxPassword")} autoComplete="new-password" data-testid="field-mailbox-password" />
            <TextInput label={t("wizard.fields.otpEmail")} value={draft.otpEmail} onChange={(e) => set("otpEmail", e.currentTarget.value)} error={err("otpEmail")} data-testid="field-otp-email" />
            <TextInput label={t("wizard.fields.recoveryEmail")} value={draft.recoveryEmail} onChange={(e) => set("recoveryEmail", e.currentTarget.value)} error={err("recoveryEmail")} data-testid="field-recovery-email" />
            <Textarea label={t("wizard.fields.recoveryCodes")} value={draft.recoveryCodes} onChange={(e) => set("recoveryCodes", e.currentTarget.value)} autosize minRows={2} data-testid="field-recovery-codes" />
          </Stack>
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.region")} data-testid="step-region">
          <Stack gap="sm" maw={480}>
            <Select label={t("wizard.fields.region")} data={regionData} value={draft.region || null} onChange={(v) => set("region", v ?? "")} error={err("region")} clearable data-testid="field-region" />
            <Select
              label={t("wizard.fields.exitIp")}
              data={ips.map((i) => ({ value: i.id, label: [i.ip, i.region].filter(Boolean).join(" · ") }))}
              value={draft.exitIpId || null}
              onChange={(v) => set("exitIpId", v ?? "")}
              clearable
              data-testid="field-exit-ip"
            />
          </Stack>
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.profile")} data-testid="step-profile">
          <Stack gap="sm" maw={480}>
            <SegmentedControl
              value={draft.profileMode}
              onChange={(v) => set("profileMode", v as AccountDraft["profileMode"])}
              data={[
                { value: "new", label: t("wizard.newProfile") },
                { value: "existing", label: t("wizard.existingProfile") },
              ]}
              data-testid="field-profile-mode"
            />
            {draft.profileMode === "new" ? (
              <Select label={t("wizard.fields.kernel")} data={BROWSER_KINDS.map((k) => ({ value: k, label: t(`kinds.${k}`) }))} value={draft.browserKind} onChange={(v) => v && set("browserKind", v)} error={err("browserKind")} allowDeselect={false} data-testid="field-kernel" />
            ) : (
              <Select label={t("wizard.fields.profile")} data={profiles.map((p) => ({ value: p.id, label: p.name }))} value={draft.profileId || null} onChange={(v) => set("profileId", v ?? "")} error={err("profileId")} data-testid="field-profile" />
            )}
          </Stack>
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.confirm")} data-testid="step-confirm">
          <Stack gap={4} maw={560} data-testid="wizard-summary">
            {summary.map(([label, value]) => (
              <Group key={label} gap="xs" wrap="nowrap">
                <Text size="sm" c="dimmed" w={120}>
                  {label}
                </Text>
                <Text size="sm">{value || "—"}</Text>
              </Group>
            ))}
          </Stack>
        </Stepper.Step>
      </Stepper>
      {submitError && (
        <Alert color="red" data-testid="submit-error">
          {submitError}
        </Alert>
      )}
      <Group>
        <Button variant="default" onClick={active === 0 ? () => navigate("/accounts") : back} data-testid="wizard-back">
          {active === 0 ? t("wizard.cancel") : t("wizard.back")}
        </Button>
        {step !== "confirm" ? (
          <Button onClick={next} data-testid="wizard-next">
            {t("wizard.next")}
          </Button>
        ) : (
          <Button onClick={() => void submit()} loading={submitting} data-testid="wizard-submit">
            {provisioning?.phase === "failed" ? t("wizard.retry") : t("wizard.submit")}
          </Button>
        )}
      </Group>
    </Stack>
  );
}
