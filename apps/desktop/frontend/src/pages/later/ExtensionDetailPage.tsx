import { useParams } from "react-router-dom";
import { ListPage } from "../views/ResourceView";

export default function ExtensionDetailPage() {
  const id = encodeURIComponent(useParams().id ?? "");
  return (
    <ListPage
      ns="market"
      title="detail.title"
      lists={[
        { label: "detail.tabs.overview", path: `/market/extensions/${id}` },
        { label: "detail.tabs.versions", path: `/market/extensions/${id}/versions` },
      ]}
    />
  );
}
