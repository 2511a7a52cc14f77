// What both cloud machine creation dialogs select (a credential and its provider, where the
// machine goes, its type and how it is billed) and the region and machine type lists they
// pick from.

export type BillingType = "postpaid" | "prepaid";

export interface MachineSelection {
  credentialId: string;
  provider: string;
  region: string;
  zone: string;
  instanceType: string;
  billingType: BillingType;
  periodMonths: number;
}

export function emptySelection(): MachineSelection {
  return { credentialId: "", provider: "", region: "", zone: "", instanceType: "", billingType: "postpaid", periodMonths: 1 };
}

/** Choosing a credential starts the selection over with it and its provider. */
export function selectionForCredential(credential: { id: string; provider: string }): MachineSelection {
  return { ...emptySelection(), credentialId: credential.id, provider: credential.provider };
}

export interface Region {
  code: string;
  name?: string;
  country?: string;
  continent?: string;
}

export interface InstanceType {
  code: string;
  name?: string;
  vcpu?: number;
  memGb?: number;
}

export const regionLabel = (r: Region): string => `${r.country ?? ""} ${r.name ?? ""} (${r.code})`.trim();

export const instanceTypeLabel = (x: InstanceType): string => `${x.name ?? x.code} (${x.code}) ${x.vcpu ?? "?"}C/${x.memGb ?? "?"}G`;

/** A period typed by the user as whole months, at least one. */
export const periodMonthsOf = (typed: unknown): number => Math.max(1, Math.trunc(Number(typed)) || 1);
