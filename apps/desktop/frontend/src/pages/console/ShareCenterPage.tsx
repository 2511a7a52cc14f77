import { useTranslation } from "react-i18next";
import { ListPage } from "../../views/ResourceView";
import { removal } from "../../views/removal";

export default function ShareCenterPage() {
  const { t } = useTranslation("sharing");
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
        { label: "tabs.outgoing", path: "/account-shares/outgoing", actions: [{ label: "audit", method: "GET", text: t("shareAudit"), path: (id) => `/account-shares/${id}/audit` }] },
        { label: "tabs.all", path: "/account-shares" },
        { label: "tabs.shares", path: "/shares", actions: [removal(t, (id) => `/shares/${id}`, "revoke")] },
        { label: "tabs.teamUsers", path: "/shares/team-users" },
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
