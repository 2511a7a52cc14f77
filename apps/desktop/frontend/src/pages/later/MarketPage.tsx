import { useLocation } from "react-router-dom";
import { CertificationPanel, CERTIFICATION_STATUS } from "../market/Certification";
import { OpenScript, RecorderActions } from "../market/Recorder";
import type { ListSpec } from "../views/ResourceView";
import { ListPage } from "../views/ResourceView";

const SECTIONS: Record<string, { title: string; lists: ListSpec[] }> = {
  "/market": {
    title: "home.title",
    lists: [
      { label: "home.tabs.extensions", path: "/market/extensions" },
      { label: "home.tabs.categories", path: "/market/categories" },
    ],
  },
  "/market/installs": {
    title: "installs.title",
    lists: [
      { label: "installs.tabs.installs", path: "/market/installs", actions: [{ label: "run", path: (id) => `/market/installs/${id}/run` }] },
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
      { label: "developer.tabs.extensions", path: "/market/publisher/extensions" },
    ],
  },
};

export default function MarketPage() {
  const path = useLocation().pathname.replace(/\/+$/, "") || "/market";
  const section = SECTIONS[path] ?? SECTIONS["/market"]!;
  return <ListPage key={path} ns="market" title={section.title} lists={section.lists} />;
}
