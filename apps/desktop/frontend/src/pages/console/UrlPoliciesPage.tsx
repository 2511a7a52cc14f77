import { forAccount, useAccountFilter } from "../../views/accountFilter";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { ListPage, ResourceList, type RowAction } from "../../views/ResourceView";
import { removal } from "../../views/removal";
import { valueWords } from "../../views/Cells";

/** What a rule does with an address it matches. */
const RULE_ACTIONS = ["allow", "block"] as const;

/** A policy's rules, each changed or removed on its own. */
function ruleActions(t: TFunction): RowAction {
  return {
    label: "editRules",
    text: t("urlPolicies.editRules"),
    path: (id) => `/url-policies/${id}/rules`,
    panel: (policy) => {
      const rule = (id: string) => `/url-policies/${encodeURIComponent(policy)}/rules/${id}`;
      return (
        <ResourceList
          path={`/url-policies/${encodeURIComponent(policy)}/rules`}
          ns="protection"
          what={t("urlPolicies.editRules")}
          columns={["pattern", "action"]}
          actions={[
            {
              label: "editRule",
              text: t("urlPolicies.editRule"),
              method: "PATCH",
              path: rule,
              form: (row) => [
                { key: "pattern", label: t("urlPolicies.pattern"), required: true, initial: typeof row.pattern === "string" ? row.pattern : "" },
                { key: "action", label: t("urlPolicies.ruleAction"), initial: typeof row.action === "string" ? row.action : "", options: RULE_ACTIONS.map((a) => ({ value: a, label: valueWords("protection", "action", a) ?? a })) },
              ],
              done: t("urlPolicies.ruleSaved"),
            },
            removal(t, rule),
          ]}
        />
      );
    },
  };
}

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
            ruleActions(t),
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
