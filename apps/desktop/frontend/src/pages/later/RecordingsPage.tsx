import { forAccount, useAccountFilter } from "../views/accountFilter";
import { ListPage } from "../views/ResourceView";

export default function RecordingsPage() {
  const { accountId, note } = useAccountFilter();
  return (
    <ListPage
      key={accountId ?? ""}
      ns="recordings"
      title="page.title"
      lists={[
        {
          label: "tabs.recordings",
          path: forAccount("/recordings", accountId),
          batchActions: [{ label: "batchDelete", path: "/recordings/batch-delete", body: (ids) => ({ ids }) }],
        },
        { label: "tabs.stats", path: forAccount("/recordings/stats", accountId) },
        { label: "tabs.supervision", path: "/supervision/policies" },
      ]}
    >
      {note}
    </ListPage>
  );
}
