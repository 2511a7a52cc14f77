import { useTranslation } from "react-i18next";
import { ListPage } from "../../views/ResourceView";
import { removal } from "../../views/removal";

export default function ResidentialPage() {
  const { t } = useTranslation("devices");
  return (
    <ListPage
      ns="devices"
      title="residential.title"
      lists={[
        {
          label: "residential.tabs.subscriptions",
          path: "/residential-subscriptions",
          actions: [{ label: "verify", path: (id) => `/residential-subscriptions/${id}/verify` }, removal(t, (id) => `/residential-subscriptions/${id}`)],
        },
      ]}
    />
  );
}
