// The create-account flow's steps (its information, identity, credentials, region and exit
// IP, browser profile, and the summary to confirm) and the provisioning's progress.
import { Group, List, Loader, PasswordInput, SegmentedControl, Select, Stack, TagsInput, Text, Textarea, TextInput, Title } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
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
import type { WizardChoices } from "./useAccountProvision";
import { regionText } from "../../views/Cells";

const FALLBACK_REGIONS = ["us-east", "us-west", "eu-central", "uk-london", "jp-tokyo", "sg", "hk"];

/** A step's fields: the draft, how a field is set, and a field's error in the person's words. */
export interface FieldProps {
  draft: AccountDraft;
  set: <K extends keyof AccountDraft>(key: K, value: AccountDraft[K]) => void;
  err: (key: keyof AccountDraft) => string | undefined;
}

/** The draft and the step shown; a step is checked before the next one shows. */
export function useDraft() {
  const { t } = useTranslation("accounts");
  const [draft, setDraft] = useState<AccountDraft>(emptyDraft);
  const [active, setActive] = useState(0);
  const [errors, setErrors] = useState<StepErrors>({});
  const step: WizardStep = WIZARD_STEPS[active]!;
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
  const fields: FieldProps = { draft, set, err };
  return { draft, active, setActive, setErrors, step, fields, next, back };
}

export function InfoFields({ draft, set, err }: FieldProps) {
  const { t } = useTranslation("accounts");
  return (
    <Stack gap="sm" maw={480}>
      <TextInput label={t("wizard.fields.name")} value={draft.name} onChange={(e) => set("name", e.currentTarget.value)} error={err("name")} data-testid="field-name" />
      <TextInput label={t("wizard.fields.platform")} value={draft.platformId} onChange={(e) => set("platformId", e.currentTarget.value)} error={err("platformId")} placeholder="amazon" data-testid="field-platform" />
      <TextInput label={t("wizard.fields.marketplace")} value={draft.marketplace} onChange={(e) => set("marketplace", e.currentTarget.value)} placeholder="US" data-testid="field-marketplace" />
      <TagsInput label={t("wizard.fields.tags")} value={draft.tags} onChange={(v) => set("tags", v)} data-testid="field-tags" />
    </Stack>
  );
}

export function IdentityFields({ draft, set, err }: FieldProps) {
  const { t } = useTranslation("accounts");
  const typeData = ACCOUNT_TYPES.map((value) => ({ value, label: t(`types.${value}`) }));
  return (
    <Stack gap="sm" maw={480}>
      <Select label={t("wizard.fields.type")} data={typeData} value={draft.accountType} onChange={(v) => v && set("accountType", v as AccountDraft["accountType"])} error={err("accountType")} allowDeselect={false} data-testid="field-type" />
      <TextInput label={t("wizard.fields.holder")} value={draft.holder} onChange={(e) => set("holder", e.currentTarget.value)} error={err("holder")} data-testid="field-holder" />
      {draft.accountType === "remote" && (
        <TextInput label={t("wizard.fields.remoteHost")} value={draft.remoteHost} onChange={(e) => set("remoteHost", e.currentTarget.value)} error={err("remoteHost")} data-testid="field-remote-host" />
      )}
    </Stack>
  );
}

export function CredentialFields({ draft, set, err }: FieldProps) {
  const { t } = useTranslation("accounts");
  return (
    <Stack gap="sm" maw={480}>
      <TextInput label={t("wizard.fields.login")} value={draft.loginUsername} onChange={(e) => set("loginUsername", e.currentTarget.value)} error={err("loginUsername")} autoComplete="off" data-testid="field-login" />
      <PasswordInput label={t("wizard.fields.password")} value={draft.loginPassword} onChange={(e) => set("loginPassword", e.currentTarget.value)} error={err("loginPassword")} autoComplete="new-password" data-testid="field-password" />
      <TextInput label={t("wizard.fields.mailbox")} value={draft.mailboxAddress} onChange={(e) => set("mailboxAddress", e.currentTarget.value)} error={err("mailboxAddress")} data-testid="field-mailbox" />
      <PasswordInput label={t("wizard.fields.mailboxPassword")} value={draft.mailboxPassword} onChange={(e) => set("mailboxPassword", e.currentTarget.value)} error={err("mailboxPassword")} autoComplete="new-password" data-testid="field-mailbox-password" />
      <TextInput label={t("wizard.fields.otpEmail")} value={draft.otpEmail} onChange={(e) => set("otpEmail", e.currentTarget.value)} error={err("otpEmail")} data-testid="field-otp-email" />
      <TextInput label={t("wizard.fields.recoveryEmail")} value={draft.recoveryEmail} onChange={(e) => set("recoveryEmail", e.currentTarget.value)} error={err("recoveryEmail")} data-testid="field-recovery-email" />
      <Textarea label={t("wizard.fields.recoveryCodes")} value={draft.recoveryCodes} onChange={(e) => set("recoveryCodes", e.currentTarget.value)} autosize minRows={2} data-testid="field-recovery-codes" />
    </Stack>
  );
}

/** The regions offered: the cloud's, else a fixed list; one the cloud names only by its code reads by its place. */
export function useRegionData(regions: WizardChoices["regions"]) {
  const { t } = useTranslation("accounts");
  const regionLabel = (code: string, label = code) => (label === code ? t(`regionNames.${code}`, { defaultValue: code }) : label);
  return (regions.length > 0 ? regions : FALLBACK_REGIONS.map((r) => ({ value: r, label: r }))).map((r) => ({
    value: r.value,
    label: regionLabel(r.value, r.label),
  }));
}

export function RegionFields({ draft, set, err, choices }: FieldProps & { choices: WizardChoices }) {
  const { t } = useTranslation("accounts");
  const regionData = useRegionData(choices.regions);
  return (
    <Stack gap="sm" maw={480}>
      <Select label={t("wizard.fields.region")} data={regionData} value={draft.region || null} onChange={(v) => set("region", v ?? "")} error={err("region")} clearable data-testid="field-region" />
      <Select
        label={t("wizard.fields.exitIp")}
        data={choices.ips.map((i) => ({ value: i.id, label: [i.ip, i.region && regionText(i.region)].filter(Boolean).join(" · ") }))}
        value={draft.exitIpId || null}
        onChange={(v) => set("exitIpId", v ?? "")}
        clearable
        data-testid="field-exit-ip"
      />
    </Stack>
  );
}

export function ProfileFields({ draft, set, err, choices }: FieldProps & { choices: WizardChoices }) {
  const { t } = useTranslation("accounts");
  return (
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
        <Select label={t("wizard.fields.profile")} data={choices.profiles.map((p) => ({ value: p.id, label: p.name }))} value={draft.profileId || null} onChange={(v) => set("profileId", v ?? "")} error={err("profileId")} data-testid="field-profile" />
      )}
    </Stack>
  );
}

export function WizardSummary({ draft, choices }: { draft: AccountDraft; choices: WizardChoices }) {
  const { t } = useTranslation("accounts");
  const regionData = useRegionData(choices.regions);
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
        ? (choices.ips.find((i) => i.id === draft.exitIpId)?.ip ?? draft.exitIpId)
        : (regionData.find((r) => r.value === draft.region)?.label ?? draft.region),
    ],
    [
      t("wizard.fields.profile"),
      draft.profileMode === "existing" ? (choices.profiles.find((p) => p.id === draft.profileId)?.name ?? draft.profileId) : `${t("wizard.newProfile")} · ${t(`kinds.${draft.browserKind}`)}`,
    ],
  ];
  return (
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
  );
}

export function ProvisionProgress({ name, mine }: { name: string; mine: ProvisionEvent[] }) {
  const { t } = useTranslation("accounts");
  const steps = progressSteps(mine);
  const ip = [...mine].reverse().find((e) => e.ip)?.ip;
  return (
    <Stack gap="md" data-testid="provision-progress">
      <Title order={2} data-testid="page-title">
        {t("wizard.title")}
      </Title>
      <Group gap="xs">
        <Loader size="sm" />
        <Text data-testid="provision-status">{t("wizard.provisioning", { name })}</Text>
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
