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
import { query } from "../api/query";
import { rowsOf } from "../views/rows";
import { MACHINE_LIST } from "./CreateVmDialog";
import {
  CreationSteps,
  CredentialSelect,
  DialogError,
  hasQuote,
  InstanceTypeSelect,
  messageOf,
  NameInput,
  NextButton,
  PeriodInput,
  QuoteTable,
  RegionSelect,
} from "./CreateVmParts";
import {
  emptySelection,
  instanceTypeLabel,
  regionLabel,
  selectionForCredential,
  type InstanceType,
  type MachineSelection,
  type Region,
} from "./machineSelection";
import type { Credential } from "./vmCreate";
import {
  accountOf,
  createBody,
  firstAvailableZone,
  groupRegions,
  otherCredentials,
  priceParams,
  soldOutTypes,
  waitForMachine,
  waitsForMachine,
  type MachineWait,
} from "./vmCreateOther";

const DONE_CLOSE_MS = 1_500;

export function CreateVmOtherDialog({ opened, onClose }: { opened: boolean; onClose: () => void }) {
  const { t } = useTranslation("cloud");
  const queryClient = useQueryClient();
  const [credentials, setCredentials] = useState<Credential[]>([]);
  const [regions, setRegions] = useState<Region[]>([]);
  const [zones, setZones] = useState<Record<string, unknown>[]>([]);
  const [types, setTypes] = useState<InstanceType[]>([]);
  const [soldOut, setSoldOut] = useState<Set<string>>(new Set());
  const [sel, setSel] = useState<MachineSelection>(emptySelection);
  const [step, setStep] = useState(0);
  const [name, setName] = useState("");
  const [price, setPrice] = useState<unknown>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [machine, setMachine] = useState<{ id: string; provider: string } | null>(null);
  const priceSeq = useRef(0);
  const zoneSeq = useRef(0);

  const reset = () => {
    setSel(emptySelection());
    setRegions([]);
    setZones([]);
    setTypes([]);
    setSoldOut(new Set());
    setStep(0);
    setName("");
    setPrice(null);
    setError(null);
    setMachine(null);
  };

  useEffect(() => {
    if (!opened) return;
    api.get("/cloud-credentials").then(
      (reply) => setCredentials(otherCredentials((rowsOf(reply) ?? []) as Credential[])),
      (e) => setError(messageOf(e)),
    );
  }, [opened]);

  // The price of the selection, asked again on every change; only the newest answer counts.
  const params = priceParams(sel);
  const paramsKey = params ? query(params) : "";
  useEffect(() => {
    const seq = ++priceSeq.current;
    setPrice(null);
    if (!paramsKey) return;
    api.get(`/cloud-vms/price-quote${paramsKey}`).then(
      (reply) => seq === priceSeq.current && setPrice(reply ?? null),
      (e) => seq === priceSeq.current && setError(messageOf(e)),
    );
  }, [paramsKey]);

  const chooseCredential = (id: string | null) => {
    const credential = credentials.find((c) => c.id === id);
    if (!credential) return;
    setError(null);
    setSel(selectionForCredential(credential));
    setRegions([]);
    setZones([]);
    setTypes([]);
    api.get(`/cloud-vms/options?credentialId=${encodeURIComponent(credential.id)}`).then(
      (reply) => setRegions(((reply ?? {}) as { regions?: Region[] }).regions ?? []),
      (e) => setError(messageOf(e)),
    );
  };

  const chooseRegion = (code: string | null) => {
    const region = code ?? "";
    setSel((s) => ({ ...s, region, zone: "" }));
    setZones([]);
    const seq = ++zoneSeq.current;
    if (!region) return;
    api.get(`/cloud-vms/zones${query({ credentialId: sel.credentialId, region })}`).then(
      (reply) => {
        if (seq !== zoneSeq.current) return;
        const list = rowsOf(reply) ?? [];
        setZones(list);
        setSel((s) => ({ ...s, zone: firstAvailableZone(list) }));
      },
      (e) => seq === zoneSeq.current && setError(messageOf(e)),
    );
  };

  // Entering the type step: the types of region and zone and which of them are sold out.
  const enterTypes = async () => {
    setError(null);
    setStep(2);
    const where = { credentialId: sel.credentialId, region: sel.region, zone: sel.zone };
    try {
      const [options, availability] = await Promise.all([
        api.get(`/cloud-vms/options${query(where)}`),
        api.get(`/cloud-vms/availability${query(where)}`),
      ]);
      const list = ((options ?? {}) as { instanceTypes?: InstanceType[] }).instanceTypes ?? [];
      const out = soldOutTypes(availability);
      setTypes(list);
      setSoldOut(out);
      setSel((s) => (s.instanceType && (out.has(s.instanceType) || !list.some((x) => x.code === s.instanceType)) ? { ...s, instanceType: "" } : s));
    } catch (e) {
      setError(messageOf(e));
    }
  };

  const create = async () => {
    setCreating(true);
    setError(null);
    try {
      const credential = credentials.find((c) => c.id === sel.credentialId);
      const reply = (await api.post<Record<string, unknown>>("/cloud-vms", createBody(sel, name, accountOf(credential)))) ?? {};
      void queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
      const id = typeof reply.id === "string" ? reply.id : "";
      if (id && waitsForMachine(sel.provider)) {
        setMachine({ id, provider: sel.provider });
      } else {
        reset();
        onClose();
      }
    } catch (e) {
      setError(messageOf(e, t("createVm.createFail")));
    } finally {
      setCreating(false);
    }
  };

  const close = () => {
    reset();
    onClose();
  };

  const regionData = groupRegions(regions).map((g) => ({
    group: g.continent || t("createVm.otherRegions"),
    items: g.regions.map((r) => ({ value: r.code, label: regionLabel(r) })),
  }));
  const zoneData = zones.map((z) => {
    const code = String(z.code ?? z.zoneId ?? z.id ?? "");
    const state = z.state === "available" ? "" : statusWords(z.state);
    return { value: code, label: state ? `${String(z.name ?? code)} · ${state}` : String(z.name ?? code) };
  });
  const typeData = types.map((x) => ({
    value: x.code,
    label: `${instanceTypeLabel(x)}${soldOut.has(x.code) ? ` · ${t("createVm.soldOut")}` : ""}`,
    disabled: soldOut.has(x.code),
  }));
  return (
    <Modal opened={opened} onClose={close} title={t("createVm.title")} size="lg" data-testid="create-vm-other">
      {machine ? (
        <WaitPanel machineId={machine.id} onDone={close} />
      ) : (
        <Stack>
          <DialogError error={error} testId="ovm-error" />
          <CreationSteps step={step} setStep={setStep}>
            <Stepper.Step label={t("createVm.stepCredential")}>
              <Stack>
                <CredentialSelect
                  data={credentials.map((c) => ({ value: c.id, label: `${c.provider} · ${c.name ?? c.id}` }))}
                  value={sel.credentialId}
                  onChange={chooseCredential}
                  testId="ovm-credential"
                />
                <NextButton disabled={!sel.credentialId} onClick={() => setStep(1)} testId="ovm-next-region" />
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("createVm.stepRegion")}>
              <Stack>
                <RegionSelect data={regionData} value={sel.region} onChange={chooseRegion} testId="ovm-region" />
                <Select
                  label={t("createVm.zone")}
                  data={zoneData}
                  value={sel.zone || null}
                  onChange={(z) => setSel((s) => ({ ...s, zone: z ?? "" }))}
                  data-testid="ovm-zone"
                />
                <NextButton disabled={!sel.region} onClick={() => void enterTypes()} testId="ovm-next-type" />
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("createVm.stepType")}>
              <Stack>
                <InstanceTypeSelect
                  data={typeData}
                  value={sel.instanceType}
                  onChange={(code) => code && !soldOut.has(code) && setSel((s) => ({ ...s, instanceType: code }))}
                  testId="ovm-type"
                />
                <NextButton disabled={!sel.instanceType} onClick={() => setStep(3)} testId="ovm-next-billing" />
              </Stack>
            </Stepper.Step>
            <Stepper.Step label={t("createVm.stepBilling")}>
              <Stack>
                <Select
                  label={t("createVm.billingType")}
                  data={[
                    { value: "postpaid", label: t("createVm.postpaid") },
                    { value: "prepaid", label: t("createVm.prepaid") },
                  ]}
                  value={sel.billingType}
                  onChange={(v) => setSel((s) => ({ ...s, billingType: v === "prepaid" ? "prepaid" : "postpaid" }))}
                  data-testid="ovm-billing"
                />
                {sel.billingType === "prepaid" && (
                  <PeriodInput value={sel.periodMonths} onChange={(periodMonths) => setSel((s) => ({ ...s, periodMonths }))} testId="ovm-period" />
                )}
                <NameInput value={name} onChange={setName} testId="ovm-name" />
                {hasQuote(price) ? (
                  <QuoteTable reply={price} testId="ovm-price" />
                ) : (
                  <Text c="dimmed" size="sm">
                    {t("createVm.pricing")}
                  </Text>
                )}
                <Group justify="flex-end">
                  <Button disabled={!sel.instanceType} loading={creating} onClick={() => void create()} data-testid="ovm-create">
                    {t("createVm.create")}
                  </Button>
                </Group>
              </Stack>
            </Stepper.Step>
          </CreationSteps>
        </Stack>
      )}
    </Modal>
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
