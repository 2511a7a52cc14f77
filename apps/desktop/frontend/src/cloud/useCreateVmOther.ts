// The older creation dialog's state and steps: the credentials on each opening, the price of
// the selection (only the newest answer counts), the regions of a credential, the zones of a
// region, the types of a zone with those sold out, and the creation itself.
import { useQueryClient } from "@tanstack/react-query";
import type { TFunction } from "i18next";
import { useEffect, useRef, useState } from "react";
import { api } from "../api/client";
import { query } from "../api/query";
import { rowsOf } from "../views/rows";
import { messageOf } from "./CreateVmParts";
import { MACHINE_LIST } from "./machineList";
import { emptySelection, selectionForCredential, type InstanceType, type MachineSelection, type Region } from "./machineSelection";
import type { Credential } from "./vmCreate";
import { accountOf, createBody, firstAvailableZone, otherCredentials, priceParams, soldOutTypes, waitsForMachine } from "./vmCreateOther";

export function useOtherState(opened: boolean) {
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

  return {
    queryClient, credentials, regions, setRegions, zones, setZones, types, setTypes, soldOut, setSoldOut, sel, setSel, step, setStep,
    name, setName, price, error, setError, creating, setCreating, machine, setMachine, zoneSeq, reset,
  };
}

export type OtherState = ReturnType<typeof useOtherState>;

export function chooseCredential(s: OtherState, id: string | null) {
  const credential = s.credentials.find((c) => c.id === id);
  if (!credential) return;
  s.setError(null);
  s.setSel(selectionForCredential(credential));
  s.setRegions([]);
  s.setZones([]);
  s.setTypes([]);
  api.get(`/cloud-vms/options?credentialId=${encodeURIComponent(credential.id)}`).then(
    (reply) => s.setRegions(((reply ?? {}) as { regions?: Region[] }).regions ?? []),
    (e) => s.setError(messageOf(e)),
  );
}

export function chooseRegion(s: OtherState, code: string | null) {
  const region = code ?? "";
  s.setSel((x) => ({ ...x, region, zone: "" }));
  s.setZones([]);
  const seq = ++s.zoneSeq.current;
  if (!region) return;
  api.get(`/cloud-vms/zones${query({ credentialId: s.sel.credentialId, region })}`).then(
    (reply) => {
      if (seq !== s.zoneSeq.current) return;
      const list = rowsOf(reply) ?? [];
      s.setZones(list);
      s.setSel((x) => ({ ...x, zone: firstAvailableZone(list) }));
    },
    (e) => seq === s.zoneSeq.current && s.setError(messageOf(e)),
  );
}

/** Entering the type step: the types of region and zone and which of them are sold out. */
export async function enterTypes(s: OtherState) {
  s.setError(null);
  s.setStep(2);
  const where = { credentialId: s.sel.credentialId, region: s.sel.region, zone: s.sel.zone };
  try {
    const [options, availability] = await Promise.all([
      api.get(`/cloud-vms/options${query(where)}`),
      api.get(`/cloud-vms/availability${query(where)}`),
    ]);
    const list = ((options ?? {}) as { instanceTypes?: InstanceType[] }).instanceTypes ?? [];
    const out = soldOutTypes(availability);
    s.setTypes(list);
    s.setSoldOut(out);
    s.setSel((x) => (x.instanceType && (out.has(x.instanceType) || !list.some((y) => y.code === x.instanceType)) ? { ...x, instanceType: "" } : x));
  } catch (e) {
    s.setError(messageOf(e));
  }
}

/** The machine is created directly; for the providers that report it, it is followed until it is up. */
export async function createMachine(s: OtherState, onClose: () => void, t: TFunction) {
  s.setCreating(true);
  s.setError(null);
  try {
    const credential = s.credentials.find((c) => c.id === s.sel.credentialId);
    const reply = (await api.post<Record<string, unknown>>("/cloud-vms", createBody(s.sel, s.name, accountOf(credential)))) ?? {};
    void s.queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
    const id = typeof reply.id === "string" ? reply.id : "";
    if (id && waitsForMachine(s.sel.provider)) {
      s.setMachine({ id, provider: s.sel.provider });
    } else {
      s.reset();
      onClose();
    }
  } catch (e) {
    s.setError(messageOf(e, t("cloud:createVm.createFail")));
  } finally {
    s.setCreating(false);
  }
}
