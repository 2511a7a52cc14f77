import { useLocation } from "react-router-dom";
import { useAuth } from "../../auth/useAuth";
import type { ListSpec } from "../views/ResourceView";
import { ComplianceSwitch } from "../views/ComplianceSwitch";
import { ApiKeysGuide } from "../settings/ApiKeysGuide";
import { ListPage } from "../views/ResourceView";

function sections(org: string): Record<string, { title: string; lists: ListSpec[] }> {
  return {
    "/settings": { title: "enterprise.title", lists: [{ label: "enterprise.title", path: `/enterprises/${encodeURIComponent(org)}/settings` }] },
    "/settings/notifications": {
      title: "channels.title",
      lists: [
        {
          label: "channels.tabs.channels",
          path: "/notification-channels",
          actions: [{ label: "test", path: (id) => `/notification-channels/${id}/test` }],
        },
        { label: "channels.tabs.preferences", path: "/notification-channels/preferences" },
      ],
    },
    "/settings/sso": {
      title: "sso.title",
      lists: [
        {
          label: "sso.title",
          path: "/sso",
          actions: [
            { label: "test", path: (id) => `/sso/${id}/test` },
            { label: "spMetadata", method: "GET", path: (id) => `/sso/${id}/sp-metadata` },
          ],
        },
      ],
    },
    // The cloud offers no read of the keys: the page shows how a key is used.
    "/settings/api-keys": { title: "apiKeys.title", lists: [{ label: "apiKeys.title", path: "api-keys-guide", panel: <ApiKeysGuide /> }] },
    "/settings/webhooks": {
      title: "webhooks.title",
      lists: [
        { label: "webhooks.tabs.webhooks", path: "/webhooks", actions: [{ label: "deliveries", method: "GET", path: (id) => `/webhooks/${id}/deliveries` }] },
        { label: "webhooks.tabs.events", path: "/webhooks/events" },
      ],
    },
    "/settings/email-providers": { title: "emailProviders.title", lists: [{ label: "emailProviders.title", path: "/email-provider/learned" }] },
    "/settings/ai-config": {
      title: "aiConfig.title",
      lists: [
        { label: "aiConfig.tabs.configs", path: "/ai-config", actions: [{ label: "setDefault", path: (id) => `/ai-config/${id}/set-default` }] },
        { label: "aiConfig.tabs.credentials", path: "/ai-config/credentials" },
      ],
    },
  };
}

export default function SettingsPage() {
  const path = useLocation().pathname.replace(/\/+$/, "");
  const org = useAuth().orgId ?? "";
  const all = sections(org);
  const section = all[path] ?? all["/settings"]!;
  return (
    <ListPage key={path} ns="settings" title={section.title} lists={section.lists}>
      {section === all["/settings"] && <ComplianceSwitch />}
    </ListPage>
  );
}
