import { ListPage } from "../views/ResourceView";

export default function ResidentialPage() {
  return (
    <ListPage
      ns="devices"
      title="residential.title"
      lists={[
        {
          label: "residential.tabs.subscriptions",
          path: "/residential-subscriptions",
          actions: [{ label: "verify", path: (id) => `/residential-subscriptions/${id}/verify` }],
        },
      ]}
    />
  );
}
