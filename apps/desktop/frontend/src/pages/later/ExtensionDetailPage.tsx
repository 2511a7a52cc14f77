import { useParams } from "react-router-dom";
import { ListPage } from "../views/ResourceView";

export default function ExtensionDetailPage() {
  const id = encodeURIComponent(useParams().id ?? "");
  return (
    <ListPage
      ns="market"
      title="detail.title"
      lists={[
        {
          label: "detail.tabs.overview",
          path: `/market/extensions/${id}`,
          listActions: [
            { label: "install", path: `/market/extensions/${id}/install` },
            { label: "purchase", path: `/market/extensions/${id}/purchase` },
          ],
        },
        { label: "detail.tabs.versions", path: `/market/extensions/${id}/versions` },
      ]}
    />
  );
}
