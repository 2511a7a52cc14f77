// The cloud machine creation dialog's state and steps: what each opening reads, the options
// of the chosen credential, region and machine type, the quote, and the purchase, which
// goes out at most once per request id (see Purchaser).
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api/client";
import { query } from "../api/query";
import { announceTask } from "../api/tasks";
import { useAuth } from "../auth/useAuth";
import { getItem, removeItem, setItem } from "../storage";
import { rowsOf } from "../views/rows";
import { messageOf } from "./CreateVmParts";
import { MACHINE_LIST } from "./machineList";
import type { InstanceType, Region } from "./machineSelection";
import {
  applyCapabilities,
  defaultRequest,
  newRequestId,
  offeredCredentials,
  pendingKey,
  Purchaser,
  requestBody,
  type Capabilities,
  type CreateRequest,
  type Credential,
  type Operation,
  type PendingSubmission,
} from "./vmCreate";

export interface Quote {
  quoteId: string;
  [key: string]: unknown;
}

const localStore = {
  get: (k: string) => getItem("local", k),
  set: (k: string, v: string) => void setItem("local", k, v),
  remove: (k: string) => removeItem("local", k),
};

export function useCreateVmState() {
  const auth = useAuth();
  const queryClient = useQueryClient();
  const purchaser = useMemo(
    () =>
      new Purchaser(localStore, pendingKey(auth.userKey ?? "", auth.orgId ?? ""), (s: PendingSubmission) =>
        api.post("/cloud-vm-create/operations", s),
      ),
    [auth.userKey, auth.orgId],
  );
  const [credentials, setCredentials] = useState<Credential[]>([]);
  const [recent, setRecent] = useState<Operation[]>([]);
  const [regions, setRegions] = useState<Region[]>([]);
  const [types, setTypes] = useState<InstanceType[]>([]);
  const [networks, setNetworks] = useState<Record<string, unknown>[]>([]);
  const [req, setReq] = useState<CreateRequest>(defaultRequest);
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [step, setStep] = useState(0);
  const [quote, setQuote] = useState<Quote | null>(null);
  const [requestId, setRequestId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<PendingSubmission | null>(null);
  const [operation, setOperation] = useState<Operation | null>(null);
  const capsSeq = useRef(0);
  const quoteSeq = useRef(0);
  const reset = useCallback(() => {
    setReq(defaultRequest());
    setCaps(null);
    setStep(0);
    setQuote(null);
    setRequestId(null);
    setName("");
    setError(null);
    setOperation(null);
  }, []);
  return {
    queryClient, purchaser, credentials, setCredentials, recent, setRecent, regions, setRegions, types, setTypes, networks, setNetworks,
    req, setReq, caps, setCaps, step, setStep, quote, setQuote, requestId, setRequestId, name, setName, error, setError,
    busy, setBusy, pending, setPending, operation, setOperation, capsSeq, quoteSeq, reset,
  };
}

export type CreateVm = ReturnType<typeof useCreateVmState>;

/** Each opening: the credentials, the recent operations and a submission left pending. */
export function useOpening(s: CreateVm, opened: boolean) {
  const { purchaser, setPending, setCredentials, setError, setRecent } = s;
  useEffect(() => {
    if (!opened) return;
    setPending(purchaser.pending());
    api.get("/cloud-credentials").then(
      (reply) => setCredentials(offeredCredentials((rowsOf(reply) ?? []) as Credential[])),
      (e) => setError(messageOf(e)),
    );
    api.get("/cloud-vm-create/operations").then(
      (reply) => setRecent(((rowsOf(reply) ?? []) as Operation[]).slice(0, 4)),
      () => setRecent([]),
    );
  }, [opened, purchaser]);
}

/** The options of a credential, region and zone, the region's networks and the machine type's capabilities. */
export function useChoices(s: CreateVm) {
  const { req, setRegions, setTypes, setNetworks, setError, setCaps, setReq, capsSeq } = s;
  useEffect(() => {
    if (!req.credentialId) return;
    let live = true;
    api.get(`/cloud-vms/options${query({ credentialId: req.credentialId, region: req.region, zone: req.zone })}`).then(
      (reply) => {
        if (!live) return;
        const r = (reply ?? {}) as { regions?: Region[]; instanceTypes?: InstanceType[] };
        if (!req.region) setRegions(r.regions ?? []);
        setTypes(r.instanceTypes ?? []);
      },
      (e) => live && setError(messageOf(e)),
    );
    return () => {
      live = false;
    };
  }, [req.credentialId, req.region, req.zone]);

  // Existing networks of the region (not for Rainyun).
  useEffect(() => {
    if (!req.credentialId || !req.region || req.provider === "rainyun") return setNetworks([]);
    let live = true;
    api.get(`/cloud-vm-create/networks${query({ credentialId: req.credentialId, region: req.region })}`).then(
      (reply) => live && setNetworks(rowsOf(reply) ?? []),
      () => live && setNetworks([]),
    );
    return () => {
      live = false;
    };
  }, [req.credentialId, req.region, req.provider]);

  // Capabilities of the machine type; a load overtaken by a newer selection is dropped.
  useEffect(() => {
    if (!req.credentialId || !req.region || !req.instanceType) return;
    const seq = ++capsSeq.current;
    setCaps(null);
    api
      .get<Capabilities>(`/cloud-vm-create/capabilities${query({ credentialId: req.credentialId, region: req.region, instanceType: req.instanceType })}`)
      .then(
        (reply) => {
          if (seq !== capsSeq.current) return;
          const c = reply ?? {};
          setCaps(c);
          setReq((r) => applyCapabilities(r, c));
        },
        (e) => seq === capsSeq.current && setError(messageOf(e)),
      );
  }, [req.credentialId, req.region, req.instanceType]);
}

/** Any change of what would be sent discards the quote (and the request id unless a purchase is on its way). */
export function changeRequest(s: CreateVm, next: CreateRequest) {
  s.setReq(next);
  s.quoteSeq.current++;
  s.setQuote(null);
  if (!s.purchaser.busy) s.setRequestId(null);
}

export async function askQuote(s: CreateVm, problem: string | null) {
  if (problem || s.purchaser.busy) return;
  const seq = ++s.quoteSeq.current;
  s.setError(null);
  try {
    const reply = await api.post<Quote>("/cloud-vm-create/quote", requestBody(s.req));
    if (seq !== s.quoteSeq.current) return;
    s.setQuote(reply);
    s.setRequestId(newRequestId());
    s.setStep(2);
  } catch (e) {
    if (seq === s.quoteSeq.current) s.setError(messageOf(e));
  }
}

/** The purchase (or the one left pending): a finished operation closes the dialog, a running one shows its progress. */
export async function finishPurchase(s: CreateVm, submission: PendingSubmission | null, onClose: () => void) {
  s.setBusy(true);
  s.setError(null);
  const outcome = await s.purchaser.submit(submission);
  s.setBusy(false);
  s.setPending(s.purchaser.pending());
  if (outcome.ok) {
    void s.queryClient.invalidateQueries({ queryKey: MACHINE_LIST });
    const reply = outcome.reply as Operation;
    if (reply.state !== undefined) {
      announceTask(reply as never);
      s.reset();
      onClose();
    } else {
      s.setOperation(reply);
    }
    return;
  }
  s.setError(messageOf(outcome.error));
  if (outcome.cleared) {
    s.setQuote(null);
    s.setRequestId(null);
  }
}
