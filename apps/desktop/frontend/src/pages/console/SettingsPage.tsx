import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { useLocation } from "react-router-dom";
import { useAuth } from "../../auth/useAuth";
import type { ListSpec } from "../../views/ResourceView";
import { ComplianceSwitch } from "../../views/ComplianceSwitch";
import { ApiKeysGuide } from "../settings/ApiKeysGuide";
import { ListPage } from "../../views/ResourceView";
import { removal } from "../../views/removal";
import { query } from "../../api/client";
import { withQuestions, type Question } from "./Ask";

function sections(org: string, t: TFunction): Record<string, { title: string; lists: ListSpec[] }> {
  return {
    "/settings": {
      title: "enterprise.title",
      lists: [
        { label: "enterprise.title", path: `/enterprises/${encodeURIComponent(org)}/settings` },
        { label: "enterprise.tabs.profile", path: "/enterprises/me" },
        { label: "enterprise.tabs.provisioning", path: "/enterprises/provision-config" },
      ],
    },
    "/settings/notifications": {
      title: "channels.title",
      lists: [
        {
          label: "channels.tabs.channels",
          path: "/notification-channels",
          actions: [{ label: "test", path: (id) => `/notification-channels/${id}/test` }, removal(t, (id) => `/notification-channels/${id}`)],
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
        {
          label: "webhooks.tabs.webhooks",
          path: "/webhooks",
          actions: [{ label: "deliveries", method: "GET", path: (id) => `/webhooks/${id}/deliveries` }, removal(t, (id) => `/webhooks/${id}`)],
        },
        { label: "webhooks.tabs.events", path: "/webhooks/events" },
      ],
    },
    "/settings/email-providers": emailProviders(t),
    "/settings/ai-config": aiConfig(t),
  };
}

/** Learned e-mail provider settings: a provider learned, one removed, the settings the cloud knows for an address. */
function emailProviders(t: TFunction): { title: string; lists: ListSpec[] } {
  const learned: ListSpec = {
    label: "emailProviders.title",
    path: "/email-provider/learned",
    actions: [removal(t, (id) => `/email-provider/learned/${id}`)],
    listActions: [
      {
        label: "learn",
        path: "/email-provider/learn",
        form: [
          { key: "domain", label: t("settings:emailProviders.learn.domain"), required: true },
          { key: "imapHost", label: t("settings:emailProviders.learn.imapHost"), required: true },
          { key: "imapPort", label: t("settings:emailProviders.learn.imapPort"), number: true, initial: "993" },
          { key: "smtpHost", label: t("settings:emailProviders.learn.smtpHost") },
          { key: "smtpPort", label: t("settings:emailProviders.learn.smtpPort"), number: true, initial: "465" },
        ],
        done: t("settings:emailProviders.learn.done"),
      },
    ],
  };
  const lookup: Question = {
    label: "providerConfig",
    text: t("settings:emailProviders.lookup.action"),
    fields: [{ key: "email", label: t("settings:emailProviders.lookup.email"), required: true }],
    send: (client, values) => client.get(`/email-provider/config${query({ email: values.email })}`),
  };
  return { title: "emailProviders.title", lists: [withQuestions(learned, "settings", [lookup])] };
}

function aiConfig(t: TFunction): { title: string; lists: ListSpec[] } {
  return {
    title: "aiConfig.title",
    lists: [
      {
        label: "aiConfig.tabs.configs",
        path: "/ai-config",
        actions: [{ label: "setDefault", path: (id) => `/ai-config/${id}/set-default` }, removal(t, (id) => `/ai-config/${id}`)],
      },
      {
        label: "aiConfig.tabs.credentials",
        path: "/ai-config/credentials",
        actions: [
          {
            label: "rotate",
            path: (id) => `/ai-config/credentials/${id}/rotate`,
            confirm: () => ({ title: t("settings:aiConfig.rotateTitle"), message: t("settings:aiConfig.rotateMessage"), confirmLabel: t("settings:aiConfig.rotateOk") }),
          },
          removal(t, (id) => `/ai-config/credentials/${id}`),
        ],
      },
      { label: "aiConfig.tabs.capabilities", path: "/ai-config/capabilities" },
    ],
  };
}

export default function SettingsPage() {
  const { t } = useTranslation("settings");
  const path = useLocation().pathname.replace(/\/+$/, "");
  const org = useAuth().orgId ?? "";
  const all = sections(org, t);
  const section = all[path] ?? all["/settings"]!;
  return (
    <ListPage key={path} ns="settings" title={section.title} lists={section.lists}>
      {section === all["/settings"] && <ComplianceSwitch />}
    </ListPage>
  );
}
