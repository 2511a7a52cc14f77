import { useState } from "react";
import { useLocation } from "react-router-dom";
import type { Machine } from "../../vm/rules";
import { OpenMachineButton, VmDetailSheet } from "../../vm/VmDetailSheet";
import { agentListClient, PlatformLists } from "../views/clients";
import type { ListSpec } from "../views/ResourceView";
import { ListPage } from "../views/ResourceView";

const ENTERPRISES = "/enterprises?page=1&pageSize=20";
const SECTIONS: Record<string, { title: string; lists: ListSpec[] }> = {
  "/platform/overview": { title: "overview.title", lists: [{ label: "overview.tabs.enterprises", path: ENTERPRISES }] },
  "/admin/enterprises": {
    title: "enterprises.title",
    lists: [{ label: "enterprises.title", path: ENTERPRISES, actions: [{ label: "approve", path: (id) => `/enterprises/${id}/approve` }] }],
  },
  "/admin/developers": { title: "developers.title", lists: [{ label: "developers.title", path: "/admin/certification/requests" }] },
  "/platform/ai-configs": {
    title: "aiConfigs.title",
    lists: [
      {
        label: "aiConfigs.title",
        path: "/platform/ai-configs",
        actions: [
          { label: "setDefault", path: (id) => `/platform/ai-configs/${id}/set-default` },
          { label: "test", path: (id) => `/platform/ai-configs/${id}/test` },
        ],
      },
    ],
  },
  "/platform/device-skus": { title: "deviceSkus.title", lists: [{ label: "deviceSkus.title", path: "/platform/device-skus" }] },
  "/platform/pricing-config": {
    title: "pricing.title",
    lists: [
      { label: "pricing.tabs.current", path: "/platform/pricing-config" },
      {
        label: "pricing.tabs.history",
        path: "/platform/pricing-config/history",
        actions: [{ label: "rollback", path: (id) => `/platform/pricing-config/rollback/${id}` }],
      },
    ],
  },
  "/platform/vm-filter-rules": { title: "vmFilters.title", lists: [{ label: "vmFilters.title", path: "/platform/vm-filter-rules" }] },
  "/platform/browser-binaries": { title: "binaries.title", lists: [{ label: "binaries.title", path: "/platform/browser-binaries" }] },
  "/platform/marketplace-review": { title: "review.title", lists: [{ label: "review.title", path: "/platform/marketplace/review/pending" }] },
  "/platform/vm-ops": {
    title: "vmOps.title",
    lists: [{ label: "vmOps.title", path: "/platform/vm-ops/vms", listActions: [{ label: "rotateCerts", path: "/platform/vm-ops/rotate-certs" }] }],
  },
  "/platform/integration-ops": {
    title: "integrations.title",
    lists: [
      { label: "integrations.tabs.health", path: "/platform/integrations/health" },
      {
        label: "integrations.tabs.deadLetters",
        path: "/platform/integrations/event-dlq?limit=100",
        actions: [{ label: "retry", path: (id) => `/platform/integrations/event-dlq/${id}/retry` }],
      },
    ],
  },
  "/platform/openclaw": { title: "usage.title", lists: [{ label: "usage.title", path: "/platform/openclaw/cost?window=7d" }] },
  "/platform/openclaw/config": {
    title: "models.title",
    lists: [
      { label: "models.tabs.providers", path: "/platform/openclaw/llm-providers" },
      { label: "models.tabs.souls", path: "/platform/openclaw/souls" },
    ],
  },
  "/platform/openclaw/audit": {
    title: "audit.title",
    lists: [
      { label: "audit.tabs.operation", path: "/platform/openclaw/audit/operation" },
      { label: "audit.tabs.llmProxy", path: "/platform/openclaw/audit/llm-proxy" },
      { label: "audit.tabs.skillInvoke", path: "/platform/openclaw/audit/skill-invoke" },
    ],
  },
  "/platform/runtime-versions": { title: "runtime.title", lists: [{ label: "runtime.title", path: "/platform/openclaw-runtime" }] },
};

const VM_OPS = "/platform/vm-ops";

/** The agent pages' lists read through the agent-administration client. */
function withClients(lists: ListSpec[]): ListSpec[] {
  return lists.map((l) => (/^\/platform\/openclaw[/-]/.test(l.path) ? { ...l, client: agentListClient } : l));
}

export default function PlatformPage() {
  const path = useLocation().pathname.replace(/\/+$/, "");
  const section = SECTIONS[path] ?? SECTIONS["/platform/overview"]!;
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
