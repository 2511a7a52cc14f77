import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { forAccount, useAccountFilter } from "../../views/accountFilter";
import { ListPage, type BatchAction } from "../../views/ResourceView";

const COLUMNS = ["name", "accountName", "status", "startedAt", "sizeBytes"];

/** Archives each chosen recording; every one is tried, and the first failure is told. */
async function archive(ids: string[]): Promise<void> {
  const results = await Promise.allSettled(ids.map((id) => api.patch(`/recordings/${encodeURIComponent(id)}`, { archived: true })));
  const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failed) throw failed.reason;
}

export default function RecordingsPage() {
  const { t } = useTranslation("recordings");
  const { accountId, note } = useAccountFilter();
  const remove: BatchAction = {
    label: "batchDelete",
    path: "/recordings/batch-delete",
    body: (ids) => ({ ids }),
    confirm: (count) => ({ title: t("confirm.deleteTitle"), message: t("confirm.deleteMessage", { count }), confirmLabel: t("confirm.delete") }),
  };
  return (
    <ListPage
      key={accountId ?? ""}
      ns="recordings"
      title="page.title"
      lists={[
        {
          label: "tabs.recordings",
          path: forAccount("/recordings", accountId),
          columns: COLUMNS,
          batchActions: [
            {
              label: "archive",
              text: t("actions.archive"),
              path: "/recordings",
              body: () => undefined,
              run: archive,
              confirm: (count) => ({ title: t("confirm.archiveTitle"), message: t("confirm.archiveMessage", { count }), confirmLabel: t("actions.archive") }),
            },
            remove,
          ],
        },
        { label: "tabs.archived", path: forAccount("/recordings?archived=true", accountId), columns: [...COLUMNS, "archivedAt"], batchActions: [remove] },
        { label: "tabs.stats", path: forAccount("/recordings/stats", accountId) },
        { label: "tabs.supervision", path: "/supervision/policies" },
      ]}
    >
      {note}
    </ListPage>
  );
}
