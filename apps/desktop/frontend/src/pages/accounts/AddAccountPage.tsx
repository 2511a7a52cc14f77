// The create-account flow: six steps, each checked before the next, then the cloud's
// provisioning followed through the real-time channel (with a read of the account as a
// fallback while it runs), ending on the new account's workbench or on its error with
// everything entered kept.
import { Alert, Button, Group, Stack, Stepper, Title } from "@mantine/core";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { provisionAccount } from "../../accounts/families";
import { validateStep, WIZARD_STEPS } from "../../accounts/wizard";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";
import { useProvisioning, useWizardChoices } from "./useAccountProvision";
import { CredentialFields, IdentityFields, InfoFields, ProfileFields, ProvisionProgress, RegionFields, useDraft, WizardSummary } from "./AddAccountSteps";

export default function AddAccountPage() {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const { draft, active, setActive, setErrors, step, fields, next, back } = useDraft();
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const choices = useWizardChoices();
  const { provisioning, mine, failedAccount, started } = useProvisioning();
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
      started(reply.accountId, reply.status);
    } catch (error) {
      setSubmitError(failureText(error, i18next.t));
    } finally {
      setSubmitting(false);
    }
  };

  if (provisioning?.phase === "provisioning") return <ProvisionProgress name={draft.name} mine={mine} />;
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
          <InfoFields {...fields} />
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.identity")} data-testid="step-identity">
          <IdentityFields {...fields} />
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.credentials")} data-testid="step-credentials">
          <CredentialFields {...fields} />
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.region")} data-testid="step-region">
          <RegionFields {...fields} choices={choices} />
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.profile")} data-testid="step-profile">
          <ProfileFields {...fields} choices={choices} />
        </Stepper.Step>
        <Stepper.Step label={t("wizard.steps.confirm")} data-testid="step-confirm">
          <WizardSummary draft={draft} choices={choices} />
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
