// The create-account flow's rules: its six steps, what each step needs before the next,
// the provisioning request built from the draft, and the provisioning events of the
// real-time channel as the flow and the list read them.

export const ACCOUNT_TYPES = ["ecommerce_backend", "ecommerce_frontend", "payment", "email", "plugin", "remote"] as const;
export type AccountType = (typeof ACCOUNT_TYPES)[number];

export const WIZARD_STEPS = ["info", "identity", "credentials", "region", "profile", "confirm"] as const;
export type WizardStep = (typeof WIZARD_STEPS)[number];

// The kinds of browser the app can start (its launchers), the maker's own first.
export const BROWSER_KINDS = ["vorlix_browser", "morvane", "lightpanda"] as const;

export interface AccountDraft {
  // account info
  name: string;
  platformId: string;
  marketplace: string;
  tags: string[];
  // type and identity
  accountType: AccountType;
  holder: string;
  remoteHost: string;
  // credentials
  loginUsername: string;
  loginPassword: string;
  mailboxAddress: string;
  mailboxPassword: string;
  otpEmail: string;
  recoveryEmail: string;
  recoveryCodes: string;
  // access region
  region: string;
  exitIpId: string;
  // browser profile
  profileMode: "new" | "existing";
  profileId: string;
  browserKind: string;
}

export function emptyDraft(): AccountDraft {
  return {
    name: "",
    platformId: "",
    marketplace: "",
    tags: [],
    accountType: "ecommerce_backend",
    holder: "",
    remoteHost: "",
    loginUsername: "",
    loginPassword: "",
    mailboxAddress: "",
    mailboxPassword: "",
    otpEmail: "",
    recoveryEmail: "",
    recoveryCodes: "",
    region: "",
    exitIpId: "",
    profileMode: "new",
    profileId: "",
    browserKind: "vorlix_browser",
  };
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const HOST = /^[A-Za-z0-9.-]+(:\d{1,5})?$/;

/** Field → locale key (namespace "accounts") of what is wrong; empty when the step may be left. */
export type StepErrors = Partial<Record<keyof AccountDraft, string>>;

export function validateStep(step: WizardStep, d: AccountDraft): StepErrors {
  const e: StepErrors = {};
  const blank = (v: string) => v.trim() === "";
  switch (step) {
    case "info":
      if (blank(d.name)) e.name = "wizard.errors.nameRequired";
      else if (d.name.trim().length > 100) e.name = "wizard.errors.nameTooLong";
      if (blank(d.platformId)) e.platformId = "wizard.errors.platformRequired";
      break;
    case "identity":
      if (!ACCOUNT_TYPES.includes(d.accountType)) e.accountType = "wizard.errors.typeRequired";
      if (blank(d.holder)) e.holder = "wizard.errors.holderRequired";
      if (d.accountType === "remote" && !HOST.test(d.remoteHost.trim())) e.remoteHost = "wizard.errors.hostInvalid";
      break;
    case "credentials":
      if (blank(d.loginUsername)) e.loginUsername = "wizard.errors.loginRequired";
      else if (d.accountType === "email" && !EMAIL.test(d.loginUsername.trim())) e.loginUsername = "wizard.errors.emailInvalid";
      if (d.loginPassword === "") e.loginPassword = "wizard.errors.passwordRequired";
      if (!blank(d.mailboxAddress) && !EMAIL.test(d.mailboxAddress.trim())) e.mailboxAddress = "wizard.errors.emailInvalid";
      if (!blank(d.mailboxAddress) && d.mailboxPassword === "") e.mailboxPassword = "wizard.errors.mailboxPasswordRequired";
      if (!blank(d.otpEmail) && !EMAIL.test(d.otpEmail.trim())) e.otpEmail = "wizard.errors.emailInvalid";
      if (!blank(d.recoveryEmail) && !EMAIL.test(d.recoveryEmail.trim())) e.recoveryEmail = "wizard.errors.emailInvalid";
      break;
    case "region":
      if (blank(d.region) && blank(d.exitIpId)) e.region = "wizard.errors.regionRequired";
      break;
    case "profile":
      if (d.profileMode === "existing" && blank(d.profileId)) e.profileId = "wizard.errors.profileRequired";
      if (d.profileMode === "new" && !BROWSER_KINDS.includes(d.browserKind as (typeof BROWSER_KINDS)[number])) e.browserKind = "wizard.errors.kindRequired";
      break;
    case "confirm":
      for (const earlier of WIZARD_STEPS.slice(0, -1)) Object.assign(e, validateStep(earlier, d));
      break;
  }
  return e;
}

/** The first step with something wrong, or null when the whole draft may be sent. */
export function firstInvalidStep(d: AccountDraft): WizardStep | null {
  for (const step of WIZARD_STEPS) if (Object.keys(validateStep(step, d)).length > 0) return step;
  return null;
}

/** The body of POST /seller/shops/provision (and of a retried provisioning). */
export function provisionBody(d: AccountDraft): Record<string, unknown> {
  const opt = (v: string) => (v.trim() === "" ? null : v.trim());
  const codes = d.recoveryCodes
    .split(/[\s,]+/)
    .map((c) => c.trim())
    .filter(Boolean);
  return {
    name: d.name.trim(),
    platformId: d.platformId.trim(),
    marketplace: d.marketplace.trim(),
    accountType: d.accountType,
    tags: d.tags,
    identity: { holder: d.holder.trim(), remoteHost: d.accountType === "remote" ? d.remoteHost.trim() : null },
    credentials: {
      loginUsername: d.loginUsername.trim(),
      loginPassword: d.loginPassword,
      mailbox: opt(d.mailboxAddress) ? { address: d.mailboxAddress.trim(), password: d.mailboxPassword } : null,
      otpEmail: opt(d.otpEmail),
      recovery: { email: opt(d.recoveryEmail), codes },
    },
    region: opt(d.region),
    exitIpId: opt(d.exitIpId),
    browserProfile: d.profileMode === "existing" ? { mode: "existing", profileId: d.profileId } : { mode: "new", browserKind: d.browserKind },
  };
}

// The cloud's "account:provision" events are read where they arrive (the realtime
// connection); the wizard shows their steps.
export { provisionEvent, type ProvisionEvent, type ProvisionStatus } from "../api/provision";
import type { ProvisionEvent } from "../api/provision";

/** The progress lines of one account from its events, oldest first, a step shown once. */
export function progressSteps(events: readonly ProvisionEvent[]): string[] {
  const steps: string[] = [];
  for (const e of events) if (e.step && !steps.includes(e.step)) steps.push(e.step);
  return steps;
}

/** The steps of a provisioning the cloud names by code, as "provision.steps" words. */
const PROVISION_STEPS = new Set(["queued", "profile", "fingerprint", "ip", "exit_ip", "proxy", "credentials", "mailbox", "extensions", "browser", "vm", "sync", "verify", "done", "ready"]);
const STEP_ALIASES: Record<string, string> = { eip: "exit_ip", "exit-ip": "exit_ip", allocate_ip: "exit_ip", browser_profile: "profile", done: "ready" };

/** A provisioning step in the person's words: a known code by its words, a sentence the cloud wrote as it is, another code as a step still under way. */
export function provisionStepWords(step: string, t: (key: string) => string): string {
  const code = step.trim().toLowerCase();
  const known = STEP_ALIASES[code] ?? code;
  if (PROVISION_STEPS.has(known)) return t(`accounts:provision.steps.${known}`);
  return /^[a-z0-9_.:-]+$/.test(code) ? t("accounts:provision.steps.other") : step;
}
