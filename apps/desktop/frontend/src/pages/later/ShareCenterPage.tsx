import { ListPage } from "../views/ResourceView";

export default function ShareCenterPage() {
  return (
    <ListPage
      ns="sharing"
      title="page.title"
      lists={[
        {
          label: "tabs.incoming",
          path: "/account-shares/incoming",
          actions: [
            { label: "accept", path: (id) => `/account-shares/${id}/accept` },
            { label: "reject", path: (id) => `/account-shares/${id}/reject` },
          ],
        },
        { label: "tabs.outgoing", path: "/account-shares/outgoing" },
        {
          label: "tabs.pending",
          path: "/account-shares/pending-approval",
          actions: [
            { label: "approve", path: (id) => `/account-shares/${id}/approve` },
            { label: "deny", path: (id) => `/account-shares/${id}/deny` },
          ],
        },
      ]}
    />
  );
}
