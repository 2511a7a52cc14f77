import { ListPage } from "../views/ResourceView";

export default function ShareCenterPage() {
  return (
    <ListPage
      ns="sharing"
      title="page.title"
      lists={[
        { label: "tabs.incoming", path: "/account-shares/incoming" },
        { label: "tabs.outgoing", path: "/account-shares/outgoing" },
        { label: "tabs.pending", path: "/account-shares/pending-approval" },
      ]}
    />
  );
}
