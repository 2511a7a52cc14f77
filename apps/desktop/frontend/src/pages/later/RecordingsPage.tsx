import { ListPage } from "../views/ResourceView";

export default function RecordingsPage() {
  return (
    <ListPage
      ns="recordings"
      title="page.title"
      lists={[
        { label: "tabs.recordings", path: "/recordings" },
        { label: "tabs.stats", path: "/recordings/stats" },
        { label: "tabs.supervision", path: "/supervision/policies" },
      ]}
    />
  );
}
