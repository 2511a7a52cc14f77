// The older creation dialog, for the cloud platforms the current dialog does not cover:
// credential, region and zone, machine type, billing with its price; the machine is
// created directly and, for the providers that report it, followed until its public IP
// and proxy service are up.
import { Alert, Button, Group, Modal, Select, Stack, Stepper, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api/client";
import { statusWords } from "../i18n/cloudWords";
import { MACHINE_LIST } from "./machineList";
import { CreationSteps, CredentialSelect, DialogError, hasQuote, InstanceTypeSelect, messageOf, NameInput, NextButton, PeriodInput, QuoteTable, RegionSelect } from "./CreateVmParts";
import { instanceTypeLabel, regionLabel } from "./machineSelection";
import { groupRegions, waitForMachine, type MachineWait } from "./vmCreateOther";
import { chooseCredential, chooseRegion, createMachine, enterTypes, useOtherState, type OtherState } from "./useCreateVmOther";

const DONE_CLOSE_MS = 1_500;

export function CreateVmOtherDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const { t } = useTranslation("cloud");
  const s = useOtherState(opened);
  const { sel, setSel, soldOut } = s;
  const close = () => {
    s.reset();
    onClose();
  };
  const typeData = s.types.map((x) => ({
    value: x.code,
    label: `${instanceTypeLabel(x)}${soldOut.has(x.code) ? ` · ${t("createVm.soldOut")}` : ""}`,
    disabled: soldOut.has(x.code),
  }));
  return (
    <Modal opened={opened} onClose={close} title={t("createVm.title")} size="lg" data-testid="create-vm-other">
      {s.machine ? (
        <WaitPanel machineId={s.machine.id} onDone={close} />
      ) : (
        <Stack>
          <DialogError error={s.error} testId="ovm-error" />
          <CreationSteps step={s.step} setStep={s.setStep}>
            <Stepper.Step label={t("createVm.stepCredential")}>
              <Stack>
                <CredentialSelect
                  data={s.credentials.map((c) => ({ value: c.id, label: `${c.provider} · ${c.name ?? c.id}` }))}
                  value={sel.credentialId}
                  onChange={(id) => chooseCredential(s, id)}
                  testId="ovm-credential"
                />
                <NextButton disabled={!sel.credentialId} onClick={() => s.setStep(1)} testId="ovm-next-region" />
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("createVm.stepRegion")}>
              <RegionStep s={s} />
            </Stepper.Step>
            <Stepper.Step label={t("createVm.stepType")}>
              <Stack>
                <InstanceTypeSelect
                  data={typeData}
                  value={sel.instanceType}
                  onChange={(code) => code && !soldOut.has(code) && setSel((x) => ({ ...x, instanceType: code }))}
                  testId="ovm-type"
                />
                <NextButton disabled={!sel.instanceType} onClick={() => s.setStep(3)} testId="ovm-next-billing" />
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("createVm.stepBilling")}>
              <BillingStep s={s} onCreate={() => void createMachine(s, onClose, t)} />
            </Stepper.Step>
          </CreationSteps>
        </Stack>
      )}
    </Modal>
  );
}

function RegionStep({ s }: { s: OtherState }) {
  const { t } = useTranslation("cloud");
  const regionData = groupRegions(s.regions).map((g) => ({
    group: g.continent || t("createVm.otherRegions"),
    items: g.regions.map((r) => ({ value: r.code, label: regionLabel(r) })),
  }));
  const zoneData = s.zones.map((z) => {
    const code = String(z.code ?? z.zoneId ?? z.id ?? "");
    const state = z.state === "available" ? "" : statusWords(z.state);
    return { value: code, label: state ? `${String(z.name ?? code)} · ${state}` : String(z.name ?? code) };
  });
  return (
    <Stack>
      <RegionSelect data={regionData} value={s.sel.region} onChange={(code) => chooseRegion(s, code)} testId="ovm-region" />
      <Select label={t("createVm.zone")} data={zoneData} value={s.sel.zone || null} onChange={(z) => s.setSel((x) => ({ ...x, zone: z ?? "" }))} data-testid="ovm-zone" />
      <NextButton disabled={!s.sel.region} onClick={() => void enterTypes(s)} testId="ovm-next-type" />
    </Stack>
  );
}

function BillingStep({ s, onCreate }: { s: OtherState; onCreate: () => void }) {
  const { t } = useTranslation("cloud");
  const { sel, setSel } = s;
  return (
    <Stack>
      <Select
        label={t("createVm.billingType")}
        data={[
          { value: "postpaid", label: t("createVm.postpaid") },
          { value: "prepaid", label: t("createVm.prepaid") },
        ]}
        value={sel.billingType}
        onChange={(v) => setSel((x) => ({ ...x, billingType: v === "prepaid" ? "prepaid" : "postpaid" }))}
        data-testid="ovm-billing"
      />
      {sel.billingType === "prepaid" && <PeriodInput value={sel.periodMonths} onChange={(periodMonths) => setSel((x) => ({ ...x, periodMonths }))} testId="ovm-period" />}
      <NameInput value={s.name} onChange={s.setName} testId="ovm-name" />
      {hasQuote(s.price) ? (
        <QuoteTable reply={s.price} testId="ovm-price" />
      ) : (
        <Text c="dimmed" size="sm">
          {t("createVm.pricing")}
        </Text>
      )}
      <Group justify="flex-end">
        <Button disabled={!sel.instanceType} loading={s.creating} onClick={onCreate} data-testid="ovm-create">
          {t("createVm.create")}
        </Button>
      </Group>
    </Stack>
  );
}

function WaitPanel({ machineId, onDone }: { machineId: string; onDone: () => void }) {
  const { t } = useTranslation("cloud");
  const queryClient = useQueryClient();
  const [wait, setWait] = useState<MachineWait>({ step: "ip", ip: null, booting: false, error: null });
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    const base = `/cloud-vms/${encodeURIComponent(machineId)}`;
    return waitForMachine(
      () => api.post(`${base}/refresh`),
      () => api.post(`${base}/check-docker`),
      setWait,
    );
  }, [machineId]);

  useEffect(() => {
    if (wait.step !== "done") return;
    void queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
    const handle = setTimeout(() => done.current(), DONE_CLOSE_MS);
    return () => clearTimeout(handle);
  }, [wait.step, queryClient]);

  const timedOut = wait.step === "timeout";
  const waitError = useMemo(() => (wait.error == null ? null : messageOf(wait.error)), [wait.error]);
  const ipLine = wait.ip ? `${t("createVm.waitStepIp")}: ${wait.ip}` : timedOut ? t("createVm.waitStepIpTimeout") : `${t("createVm.waitStepIp")} …`;
  const proxyLine =
    wait.step === "done" ? `${t("createVm.waitStepProxy")} ✓` : timedOut && wait.ip ? t("createVm.waitStepProxyTimeout") : `${t("createVm.waitStepProxy")} …`;

  return (
    <Stack data-testid="ovm-wait" data-step={wait.step}>
      <Text fw={700} data-testid="ovm-wait-title">
        {wait.step === "done" ? t("createVm.done") : timedOut ? t("createVm.waitTimeout") : wait.booting ? t("createVm.booting") : t("createVm.waiting")}
      </Text>
      <Text size="sm" data-testid="ovm-wait-ip">
        {ipLine}
      </Text>
      <Text size="sm" c={wait.ip ? undefined : "dimmed"} data-testid="ovm-wait-proxy">
        {proxyLine}
      </Text>
      {waitError && (
        <Alert color="red" data-testid="ovm-wait-error">
          {waitError}
        </Alert>
      )}
    </Stack>
  );
}
