import { forAccount, useAccountFilter } from "../views/accountFilter";
import { ListPage } from "../views/ResourceView";

export default function UrlPoliciesPage() {
  const { accountId, note } = useAccountFilter();
  return (
    <ListPage
      key={accountId ?? ""}
      ns="protection"
      title="urlPolicies.title"
      lists={[
        { label: "urlPolicies.tabs.policies", path: forAccount("/url-policies", accountId), actions: [{ label: "rules", method: "GET", path: (id) => `/url-policies/${id}/rules` }] },
        { label: "urlPolicies.tabs.ruleTemplates", path: "/url-policies/rule-templates" },
        { label: "urlPolicies.tabs.supervision", path: forAccount("/supervision/policies", accountId) },
      ]}
    >
      {note}
    </ListPage>
  );
}
