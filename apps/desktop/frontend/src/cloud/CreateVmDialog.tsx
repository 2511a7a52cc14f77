// The cloud machine creation dialog (Rainyun, Alibaba Cloud, Tencent Cloud): credential and
// region, machine type and public network, price and purchase, then the operation's
// progress. A purchase goes out at most once per request id (see Purchaser).
import { Alert, Button, Group, Modal, Stack, Stepper, Text } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { CreationSteps, DialogError } from "./CreateVmParts";
import { CostStep, LocationStep, SpecStep } from "./CreateVmSteps";
import { ProgressPanel } from "./VmProgressPanel";
import { networkProblem, type PendingSubmission } from "./vmCreate";
import { askQuote, finishPurchase, useChoices, useCreateVmState, useOpening } from "./useCreateVm";

export { MACHINE_LIST } from "./machineList";

export function CreateVmDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const { t } = useTranslation("cloud");
  const s = useCreateVmState();
  useOpening(s, opened);
  useChoices(s);
  const { req, quote, requestId, name, pending, operation } = s;
  const problem = networkProblem(req, s.caps);
  const quoteNow = () => void askQuote(s, problem);
  const finish = (submission: PendingSubmission | null) => finishPurchase(s, submission, onClose);
  const purchase = () => void finish(quote && requestId ? { quoteId: quote.quoteId, requestId, name } : null);
  // Each opening starts over; a purchase on its way stays stored and is offered again.
  const close = () => {
    s.reset();
    onClose();
  };

  return (
    <Modal opened={opened} onClose={close} title={t("create.title")} size="lg" data-testid="create-vm">
      {operation ? (
        <ProgressPanel operation={operation} setOperation={s.setOperation} />
      ) : (
        <Stack>
          {pending && (
            <Alert color="yellow" title={t("background.pendingTitle")} data-testid="vm-pending">
              <Stack gap="xs">
                <Text size="sm">{pending.name}</Text>
                <Text size="sm">{t("background.pendingHint")}</Text>
                <Group>
                  <Button size="xs" loading={s.busy} onClick={() => void finish(null)} data-testid="vm-pending-continue">
                    {t("background.pendingContinue")}
                  </Button>
                </Group>
              </Stack>
            </Alert>
          )}
          <DialogError error={s.error} testId="vm-error" />
          <CreationSteps step={s.step} setStep={s.setStep}>
            <Stepper.Step label={t("create.stepLocation")}>
              <LocationStep s={s} />
            </Stepper.Step>
            <Stepper.Step label={t("create.stepSpec")}>
              <SpecStep s={s} problem={problem} onQuote={quoteNow} />
            </Stepper.Step>
            <Stepper.Step label={t("create.stepCost")}>
              <CostStep s={s} problem={problem} onQuote={quoteNow} onPurchase={purchase} />
            </Stepper.Step>
          </CreationSteps>
        </Stack>
      )}
    </Modal>
  );
}
