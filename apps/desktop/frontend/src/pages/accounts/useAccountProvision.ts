// The create-account flow's data: the regions, exit IPs and browser profiles to choose
// from, and the provisioning followed through the real-time channel (with a read of the
// account as a fallback while it runs), ending on the new account's workbench or its error.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { onAccountProvision } from "../../api/realtime";
import { exitIps, provisionRegions, sellerProfiles, type ExitIp, type ProfileItem } from "../../accounts/families";
import type { ProvisionEvent } from "../../accounts/wizard";
import { getShop } from "./shops";

const POLL_MS = 5_000;

export interface Provisioning {
  accountId: string;
  phase: "provisioning" | "failed";
  error: string | null;
}

export function useWizardChoices() {
  const [regions, setRegions] = useState<{ value: string; label: string }[]>([]);
  const [ips, setIps] = useState<ExitIp[]>([]);
  const [profiles, setProfiles] = useState<ProfileItem[]>([]);
  useEffect(() => {
    provisionRegions().then(setRegions, () => setRegions([]));
    exitIps().then(setIps, () => setIps([]));
    sellerProfiles().then(setProfiles, () => setProfiles([]));
  }, []);
  return { regions, ips, profiles };
}

export type WizardChoices = ReturnType<typeof useWizardChoices>;

export function useProvisioning() {
  const { t } = useTranslation("accounts");
  const navigate = useNavigate();
  const [provisioning, setProvisioning] = useState<Provisioning | null>(null);
  const [events, setEvents] = useState<ProvisionEvent[]>([]);
  // The account whose provisioning failed: sending again retries it rather than adding another.
  const failedAccount = useRef<string | null>(null);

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

  /** The cloud took the account: its earlier outcomes are dropped (a retry starts over) and its provisioning is followed. */
  const started = (accountId: string, status: string) => {
    setEvents((list) => list.filter((e) => e.accountId !== accountId || e.status === "provisioning"));
    setProvisioning({ accountId, phase: "provisioning", error: null });
    if (status === "ready" || status === "failed") finish(status, null, accountId);
  };
  return { provisioning, mine, failedAccount, started };
}
