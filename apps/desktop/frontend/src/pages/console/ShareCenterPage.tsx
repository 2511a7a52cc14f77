import { useTranslation } from "react-i18next";
import { query } from "../../api/client";
import { withQuestions } from "./Ask";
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
        // Who a share would go to, looked up before sharing: the person the cloud finds for an e-mail or user name.
        withQuestions(
          { label: "tabs.outgoing", path: "/account-shares/outgoing", actions: [{ label: "audit", method: "GET", text: t("shareAudit"), path: (id) => `/account-shares/${id}/audit` }] },
          "sharing",
          [
            {
              label: "lookupTarget",
              text: t("lookupTarget.action"),
              fields: [{ key: "target", label: t("lookupTarget.target"), required: true }],
              send: (client, values) => client.get(`/account-shares/lookup-target${query({ target: values.target })}`),
            },
          ],
        ),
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
