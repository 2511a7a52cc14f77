import { ListPage } from "../views/ResourceView";

export default function UrlPoliciesPage() {
  return (
    <ListPage
      ns="protection"
      title="urlPolicies.title"
      lists={[
        { label: "urlPolicies.tabs.policies", path: "/url-policies", actions: [{ label: "rules", method: "GET", path: (id) => `/url-policies/${id}/rules` }] },
        { label: "urlPolicies.tabs.ruleTemplates", path: "/url-policies/rule-templates" },
        { label: "urlPolicies.tabs.supervision", path: "/supervision/policies" },
      ]}
    />
  );
}
