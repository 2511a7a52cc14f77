// A page opened from one account (its workbench or its row in the account list) shows only
// that account's records: the account's id travels as "accountId" in the page's address and
// goes on with every list request; a note says so and clears it.
import { Badge, CloseButton, Group } from "@mantine/core";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router-dom";

/** The path with the account's id added to its query (or unchanged without one). */
export function forAccount(path: string, accountId: string | null): string {
  if (!accountId) return path;
  return `${path}${path.includes("?") ? "&" : "?"}accountId=${encodeURIComponent(accountId)}`;
}

export function useAccountFilter(): { accountId: string | null; note: React.ReactNode } {
  const { t } = useTranslation("common");
  const [params, setParams] = useSearchParams();
  const accountId = params.get("accountId") || null;
  const note = accountId ? (
    <Group gap={4} data-testid="account-filter">
      <Badge variant="light" tt="none">
        {t("listTools.forAccount")}
        <span data-cloud="1"> {accountId}</span>
      </Badge>
      <CloseButton
        size="sm"
        aria-label={t("listTools.allAccounts")}
        onClick={() => {
          const next = new URLSearchParams(params);
          next.delete("accountId");
          setParams(next);
        }}
        data-testid="account-filter-clear"
      />
    </Group>
  ) : null;
  return { accountId, note };
}
