import { ListPage } from "../views/ResourceView";

export default function NotificationsPage() {
  return (
    <ListPage
      ns="notifications"
      title="page.title"
      lists={[
        { label: "tabs.all", path: "/notifications?limit=100" },
      ]}
    />
  );
}
