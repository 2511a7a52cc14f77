import { useLocation } from "react-router-dom";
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
  "/market/recorder": { title: "recorder.title", lists: [{ label: "recorder.tabs.scripts", path: "/market/extensions/private" }] },
  "/market/developer": {
    title: "developer.title",
    lists: [
      { label: "developer.tabs.certification", path: "/market/publisher/certification/status" },
      { label: "developer.tabs.extensions", path: "/market/publisher/extensions" },
    ],
  },
};

export default function MarketPage() {
  const path = useLocation().pathname.replace(/\/+$/, "") || "/market";
  const section = SECTIONS[path] ?? SECTIONS["/market"]!;
  return <ListPage key={path} ns="market" title={section.title} lists={section.lists} />;
}
