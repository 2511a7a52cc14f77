import { forAccount, useAccountFilter } from "../../views/accountFilter";
import { useTranslation } from "react-i18next";
import { ListPage } from "../../views/ResourceView";
import { removal } from "../../views/removal";

export default function UrlPoliciesPage() {
  const { accountId, note } = useAccountFilter();
  const { t } = useTranslation("protection");
  return (
    <ListPage
      key={accountId ?? ""}
      ns="protection"
      title="urlPolicies.title"
      lists={[
        {
          label: "urlPolicies.tabs.policies",
          path: forAccount("/url-policies", accountId),
          actions: [
            { label: "rules", method: "GET", path: (id) => `/url-policies/${id}/rules` },
            {
              label: "applyTemplate",
              text: t("urlPolicies.applyTemplate"),
              path: (id) => `/url-policies/${id}/apply-template`,
              form: () => [{ key: "templateId", label: t("urlPolicies.templateId"), required: true }],
              done: t("urlPolicies.templateApplied"),
            },
          ],
        },
        { label: "urlPolicies.tabs.ruleTemplates", path: "/url-policies/rule-templates" },
        { label: "urlPolicies.tabs.supervision", path: forAccount("/supervision/policies", accountId), actions: [removal(t, (id) => `/supervision/policies/${id}`)] },
      ]}
    >
      {note}
    </ListPage>
  );
}
