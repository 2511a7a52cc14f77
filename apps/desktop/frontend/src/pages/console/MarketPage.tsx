import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { useLocation } from "react-router-dom";
import { CertificationPanel, CERTIFICATION_STATUS } from "../market/Certification";
import { OpenExtension, OpenScript, RecorderActions } from "../market/Recorder";
import { RunStream } from "../market/RunStream";
import type { ListSpec, RowAction } from "../../views/ResourceView";
import { ListPage, ResourceList } from "../../views/ResourceView";

const statusOf = (row: Record<string, unknown>) => String(row.status ?? "draft");
const nameOf = (row: Record<string, unknown>) => String(row.name ?? row.id ?? "");

/** The publisher's own extension: its versions, a new version, review submission and publishing. */
function publisherActions(t: TFunction): RowAction[] {
  return [
    {
      label: "versions",
      text: t("developer.versions"),
      path: (id) => `/market/extensions/${id}/versions`,
      panel: (id) => <ResourceList path={`/market/extensions/${encodeURIComponent(id)}/versions`} ns="market" columns={["version", "changelog", "createdAt"]} what={t("developer.versions")} />,
    },
    {
      label: "addVersion",
      text: t("developer.addVersion"),
      path: (id) => `/market/extensions/${id}/versions`,
      form: () => [
        { key: "version", label: t("developer.version"), required: true },
        { key: "changelog", label: t("developer.changelog") },
      ],
      done: t("developer.versionAdded"),
    },
    {
      label: "submitReview",
      text: t("developer.submit"),
      when: (row) => statusOf(row) === "draft" || statusOf(row) === "rejected",
      path: (id) => `/market/extensions/${id}/submit`,
      done: t("developer.submitted"),
    },
    {
      label: "publish",
      text: t("developer.publish"),
      when: (row) => statusOf(row) === "approved",
      path: (id) => `/market/extensions/${id}/publish`,
      confirm: (row) => ({ title: t("developer.publishTitle"), message: t("developer.publishMessage", { name: nameOf(row) }), confirmLabel: t("developer.publish") }),
      done: t("developer.published"),
    },
  ];
}

const sections = (t: TFunction): Record<string, { title: string; lists: ListSpec[] }> => ({
  "/market": {
    title: "home.title",
    lists: [
      {
        label: "home.tabs.extensions",
        path: "/market/extensions",
        columns: ["name", "category", "publisher", "version", "price"],
        // A picked extension opens its page, where it is bought, installed and run.
        detail: (row) => <OpenExtension row={row} label={t("marketOpen.open")} />,
      },
      { label: "home.tabs.categories", path: "/market/categories" },
    ],
  },
  "/market/installs": {
    title: "installs.title",
    lists: [
      {
        label: "installs.tabs.installs",
        path: "/market/installs",
        actions: [
          { label: "run", path: (id) => `/market/installs/${id}/run` },
          // The same run, watched as it goes.
          { label: "runStream", text: t("runStream.action"), path: (id) => `/market/installs/${id}/run-stream`, panel: (id) => <RunStream installId={id} /> },
        ],
      },
      { label: "installs.tabs.runs", path: "/market/runs" },
    ],
  },
  "/market/recorder": {
    title: "recorder.title",
    lists: [
      {
        label: "recorder.tabs.recordings",
        path: "/recordings",
        columns: ["name", "accountName", "status", "startedAt", "endedAt"],
        detail: (row, close) => <RecorderActions row={row} close={close} />,
      },
      {
        label: "recorder.tabs.scripts",
        path: "/market/extensions/private",
        columns: ["name", "description", "version", "createdAt"],
        detail: (row) => <OpenScript row={row} />,
      },
    ],
  },
  "/market/developer": {
    title: "developer.title",
    lists: [
      { label: "developer.tabs.certification", path: CERTIFICATION_STATUS, panel: <CertificationPanel /> },
      { label: "developer.tabs.extensions", path: "/market/publisher/extensions", columns: ["name", "version", "status"], actions: publisherActions(t) },
    ],
  },
});

export default function MarketPage() {
  const { t } = useTranslation("market");
  const path = useLocation().pathname.replace(/\/+$/, "") || "/market";
  const all = sections(t);
  const section = all[path] ?? all["/market"]!;
  return <ListPage key={path} ns="market" title={section.title} lists={section.lists} />;
}
