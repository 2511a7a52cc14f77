import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation } from "react-router-dom";
import type { Machine } from "../../vm/rules";
import { OpenMachineButton, VmDetailSheet } from "../../vm/VmDetailSheet";
import { agentListClient, PlatformLists } from "../../views/clients";
import type { ListSpec, RowAction } from "../../views/ResourceView";
import { ListPage, ResourceList } from "../../views/ResourceView";
import { removal } from "../../views/removal";
import { BinaryHistory } from "./BinaryHistory";
import { binaryKindWords, binaryPlatformWords, reviewKindWords, textOf } from "./platformWords";

const ENTERPRISES = "/enterprises?page=1&pageSize=20";

type T = (key: string, options?: Record<string, unknown>) => string;
type Row = Record<string, unknown>;

/** An action that changes a row, asked first in the page's words and told once it went through. */
function change(t: T, label: string, words: string, action: Omit<RowAction, "label" | "text" | "confirm" | "done">, name: (row: Row) => Record<string, unknown>): RowAction {
  return {
    ...action,
    label,
    text: t(`${words}.action`),
    confirm: (row) => ({ title: t(`${words}.title`), message: t(`${words}.message`, name(row)), confirmLabel: t(`${words}.ok`) }),
    done: t(`${words}.done`),
  };
}

const status = (row: Row) => textOf(row, "status");
const pending = (row: Row) => status(row) === null || status(row) === "pending";

/** The row's name for a sentence, or the page's words for one without a name. */
const named = (t: T, key: string, fallback: string) => (row: Row) => ({ name: textOf(row, key) ?? t(fallback) });

type Sections = Record<string, { title: string; lists: ListSpec[] }>;

/** The enterprises, developers, models, device specs, prices and machine filters of the platform. */
function adminSections(t: T): Sections {
  const enterprise = named(t, "name", "enterprises.unnamed");
  const applicant = named(t, "applicant", "developers.unnamed");
  return {
    "/platform/overview": { title: "platformAdmin:overview.title", lists: [{ label: "platformAdmin:overview.tabs.enterprises", path: ENTERPRISES }] },
    "/admin/enterprises": {
      title: "platformAdmin:enterprises.title",
      lists: [
        {
          label: "platformAdmin:enterprises.title",
          path: ENTERPRISES,
          columns: ["name", "status", "memberCount", "createdAt"],
          actions: [
            { label: "approve", path: (id) => `/enterprises/${id}/approve`, when: (row) => status(row) !== "active" && status(row) !== "suspended" },
            change(t, "suspend", "enterprises.suspend", { path: (id) => `/enterprises/${id}/suspend`, when: (row) => status(row) === "active" }, enterprise),
            change(t, "restore", "enterprises.restore", { path: (id) => `/enterprises/${id}/restore`, when: (row) => status(row) === "suspended" }, enterprise),
          ],
        },
      ],
    },
    "/admin/developers": {
      title: "platformAdmin:developers.title",
      lists: [
        {
          label: "platformAdmin:developers.title",
          path: "/admin/certification/requests",
          columns: ["applicant", "company", "email", "status", "submittedAt"],
          actions: [
            change(t, "approveCertification", "developers.approve", { path: (id) => `/admin/certification/${id}/review`, body: () => ({ decision: "approve" }), when: pending }, applicant),
            change(t, "rejectCertification", "developers.reject", { path: (id) => `/admin/certification/${id}/review`, body: () => ({ decision: "reject" }), when: pending }, applicant),
          ],
        },
      ],
    },
    "/platform/ai-configs": {
      title: "platformAdmin:aiConfigs.title",
      lists: [
        {
          label: "platformAdmin:aiConfigs.title",
          path: "/platform/ai-configs",
          actions: [
            { label: "setDefault", path: (id) => `/platform/ai-configs/${id}/set-default` },
            { label: "test", path: (id) => `/platform/ai-configs/${id}/test` },
          ],
        },
      ],
    },
    "/platform/device-skus": {
      title: "platformAdmin:deviceSkus.title",
      lists: [{ label: "platformAdmin:deviceSkus.title", path: "/platform/device-skus", actions: [removal(t, (id) => `/platform/device-skus/${id}`)] }],
    },
    "/platform/pricing-config": {
      title: "platformAdmin:pricing.title",
      lists: [
        { label: "platformAdmin:pricing.tabs.current", path: "/platform/pricing-config" },
        {
          label: "platformAdmin:pricing.tabs.history",
          path: "/platform/pricing-config/history",
          actions: [{ label: "rollback", path: (id) => `/platform/pricing-config/rollback/${id}` }],
        },
      ],
    },
    "/platform/vm-filter-rules": {
      title: "platformAdmin:vmFilters.title",
      lists: [{ label: "platformAdmin:vmFilters.title", path: "/platform/vm-filter-rules", actions: [removal(t, (id) => `/platform/vm-filter-rules/${id}`)] }],
    },
  };
}

const platformColumn = { key: "platform", words: (v: unknown) => binaryPlatformWords(v) };

/** The browser binaries with their history, and the market's review. */
function releaseSections(t: T): Sections {
  const item = named(t, "name", "review.unnamed");
  const kindColumn = { key: "kind", words: (v: unknown) => binaryKindWords(v) };
  const binaryId = (row: Row) => {
    const kind = textOf(row, "kind");
    const platform = textOf(row, "platform");
    return kind !== null && platform !== null ? `${kind}/${platform}` : null;
  };
  const reviewPath = (decision: "approve" | "reject") => ({
    path: (id: string, row: Row) => `/platform/marketplace/review/${encodeURIComponent(textOf(row, "kind") ?? "")}/${id}`,
    body: () => ({ decision }),
    when: (row: Row) => pending(row) && textOf(row, "kind") !== null,
  });
  return {
    "/platform/browser-binaries": {
      title: "platformAdmin:binaries.title",
      lists: [
        {
          label: "platformAdmin:binaries.title",
          path: "/platform/browser-binaries",
          idOf: binaryId,
          columns: [kindColumn, platformColumn, "version", "publishedAt"],
          fields: [kindColumn, platformColumn, "version", "publishedAt", "url", "sha256", "rolledBackFrom"],
          actions: [
            {
              label: "history",
              text: t("binaries.history"),
              path: () => "",
              panel: (_, row) => <BinaryHistory kind={textOf(row, "kind") ?? ""} platform={textOf(row, "platform") ?? ""} />,
            },
          ],
        },
      ],
    },
    "/platform/marketplace-review": {
      title: "platformAdmin:review.title",
      lists: [
        {
          label: "platformAdmin:review.title",
          path: "/platform/marketplace/review/pending",
          columns: ["name", { key: "kind", words: (v) => reviewKindWords(v) }, "publisher", "version", "submittedAt"],
          fields: ["name", { key: "kind", words: (v) => reviewKindWords(v) }, "publisher", "version", "status", "submittedAt", "description"],
          actions: [change(t, "approveItem", "review.approve", reviewPath("approve"), item), change(t, "rejectItem", "review.reject", reviewPath("reject"), item)],
        },
      ],
    },
  };
}

/** The operations centre and the integrations' health. */
function opsSections(t: T): Sections {
  return {
    "/platform/vm-ops": {
      title: "platformAdmin:vmOps.title",
      lists: [
        {
          label: "platformAdmin:vmOps.title",
          path: "/platform/vm-ops/vms",
          listActions: [{ label: "rotateCerts", path: "/platform/vm-ops/rotate-certs" }],
          actions: vmOpsActions(t),
        },
        { label: "platformAdmin:vmOps.localCert", path: "/platform/vm-ops/local-cert" },
      ],
    },
    "/platform/integration-ops": {
      title: "platformAdmin:integrations.title",
      lists: [
        { label: "platformAdmin:integrations.tabs.health", path: "/platform/integrations/health" },
        {
          label: "platformAdmin:integrations.tabs.deadLetters",
          path: "/platform/integrations/event-dlq?limit=100",
          actions: [{ label: "retry", path: (id) => `/platform/integrations/event-dlq/${id}/retry` }],
        },
      ],
    },
  };
}

/** The agent pages and the agent runtime's versions. */
function agentSections(t: T): Sections {
  const currentColumn = { key: "current", words: (v: unknown) => t(v === true ? "runtime.inUse" : "runtime.notInUse") };
  const runtimeId = (row: Row) => {
    const platform = textOf(row, "platform");
    const version = textOf(row, "version");
    return platform !== null && version !== null ? `${platform}/${version}` : null;
  };
  return {
    "/platform/openclaw": { title: "openclawAdmin:platform.usage.title", lists: [{ label: "openclawAdmin:platform.usage.title", path: "/platform/openclaw/cost?window=7d" }] },
    "/platform/openclaw/config": {
      title: "openclawAdmin:platform.models.title",
      lists: [
        { label: "openclawAdmin:platform.models.tabs.providers", path: "/platform/openclaw/llm-providers" },
        { label: "openclawAdmin:platform.models.tabs.presets", path: "/platform/openclaw/llm-providers/presets" },
        { label: "openclawAdmin:platform.models.tabs.souls", path: "/platform/openclaw/souls", actions: [removal(t, (id) => `/platform/openclaw/souls/${id}`)] },
        { label: "openclawAdmin:platform.models.tabs.skillCatalog", path: "/platform/openclaw/skill-catalog" },
        {
          label: "openclawAdmin:platform.models.tabs.skillRequests",
          path: "/platform/openclaw/skill-requests",
          actions: [
            { label: "approveRequest", path: (id) => `/platform/openclaw/skill-requests/${id}/review`, body: () => ({ decision: "approve" }) },
            { label: "rejectRequest", path: (id) => `/platform/openclaw/skill-requests/${id}/review`, body: () => ({ decision: "reject" }) },
          ],
        },
        { label: "openclawAdmin:platform.models.tabs.quota", path: "/platform/openclaw/quota/config" },
      ],
    },
    "/platform/openclaw/audit": {
      title: "openclawAdmin:platform.audit.title",
      lists: [
        { label: "openclawAdmin:platform.audit.tabs.operation", path: "/platform/openclaw/audit/operation" },
        { label: "openclawAdmin:platform.audit.tabs.llmProxy", path: "/platform/openclaw/audit/llm-proxy" },
        { label: "openclawAdmin:platform.audit.tabs.skillInvoke", path: "/platform/openclaw/audit/skill-invoke" },
      ],
    },
    "/platform/runtime-versions": {
      title: "openclawAdmin:platform.runtime.title",
      lists: [
        {
          label: "openclawAdmin:platform.runtime.title",
          path: "/platform/openclaw-runtime",
          idOf: runtimeId,
          columns: [platformColumn, "version", currentColumn, "publishedAt"],
          fields: [platformColumn, "version", currentColumn, "publishedAt"],
          actions: [
            change(
              t,
              "rollbackRuntime",
              "runtime.rollback",
              {
                path: () => "/platform/openclaw-runtime/rollback",
                body: (_, row) => ({ platform: textOf(row, "platform"), version: textOf(row, "version") }),
                when: (row) => row.current !== true,
              },
              (row) => ({ version: textOf(row, "version") ?? "", platform: binaryPlatformWords(row.platform) ?? textOf(row, "platform") ?? "" }),
            ),
          ],
        },
      ],
    },
  };
}

/**
 * The pages by path. Their titles and tabs are built-in texts: the agent pages' under
 * "openclawAdmin", the others' under "platformAdmin"; their other words are "platform"'s.
 */
function sections(t: T): Sections {
  return { ...adminSections(t), ...releaseSections(t), ...opsSections(t), ...agentSections(t) };
}

const VM_OPS = "/platform/vm-ops";

/** A machine's operations: its state read, its certificate renewed, its initialisation re-run (asked first), its agent restarted. */
function vmOpsActions(t: T): RowAction[] {
  const vm = (id: string) => `${VM_OPS}/vms/${id}`;
  const asked = (key: string) => () => ({ title: t(`platformAdmin:vmOps.${key}Title`), message: t(`platformAdmin:vmOps.${key}Message`), confirmLabel: t("common:confirmDialog.ok") });
  return [
    { label: "health", method: "GET", path: (id) => `${vm(id)}/health` },
    { label: "metrics", method: "GET", path: (id) => `${vm(id)}/metrics?hours=24` },
    { label: "ops", method: "GET", path: (id) => `${vm(id)}/ops` },
    {
      label: "opList",
      text: t("vmOpsList.opList"),
      path: (id) => `${vm(id)}/ops`,
      // Each operation of the machine, opened for its whole record (steps, output, error).
      panel: (machine) => {
        const own = vm(encodeURIComponent(machine));
        const detail: RowAction = { label: "opDetail", text: t("vmOpsList.opDetail"), method: "GET", path: (op) => `${own}/ops/${op}` };
        return <ResourceList path={`${own}/ops`} ns="platform" what={t("vmOpsList.opList")} actions={[detail]} />;
      },
    },
    { label: "cloudInitStatus", method: "GET", path: (id) => `${vm(id)}/cloud-init-status` },
    { label: "refreshCert", path: (id) => `${vm(id)}/refresh-cert` },
    { label: "redeployCloudInit", path: (id) => `${vm(id)}/redeploy-cloud-init`, confirm: asked("redeploy") },
    { label: "reloadAgent", path: (id) => `${vm(id)}/reload-agent`, confirm: asked("reload") },
  ];
}

/** The agent pages' lists read through the agent-administration client. */
function withClients(lists: ListSpec[]): ListSpec[] {
  return lists.map((l) => (/^\/platform\/openclaw[/-]/.test(l.path) ? { ...l, client: agentListClient } : l));
}

export default function PlatformPage() {
  const { t } = useTranslation("platform");
  const path = useLocation().pathname.replace(/\/+$/, "");
  const all = useMemo(() => sections(t as unknown as T), [t]);
  const section = all[path] ?? all["/platform/overview"]!;
  const [machine, setMachine] = useState<Machine | null>(null);
  if (path !== VM_OPS) {
    return (
      <PlatformLists>
        <ListPage key={path} ns="platform" title={section.title} lists={withClients(section.lists)} />
      </PlatformLists>
    );
  }
  // The operations centre's machines open their detail sheet.
  const lists: ListSpec[] = section.lists.map((l) => ({
    ...l,
    detail: (row, close) => <OpenMachineButton row={row} onOpen={(m) => (close(), setMachine(m))} />,
  }));
  return (
    <PlatformLists>
      <ListPage key={path} ns="platform" title={section.title} lists={lists} />
      <VmDetailSheet machine={machine} onClose={() => setMachine(null)} />
    </PlatformLists>
  );
}
