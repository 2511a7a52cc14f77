import { useParams } from "react-router-dom";
import { ExtensionOverview } from "../market/ExtensionOverview";
import { ListPage } from "../../views/ResourceView";

export default function ExtensionDetailPage() {
  const raw = useParams().id ?? "";
  const id = encodeURIComponent(raw);
  return (
    <ListPage
      key={raw}
      ns="market"
      title="detail.title"
      lists={[
        { label: "detail.tabs.overview", path: `/market/extensions/${id}`, panel: <ExtensionOverview id={raw} /> },
        { label: "detail.tabs.versions", path: `/market/extensions/${id}/versions`, columns: ["version", "createdAt"] },
      ]}
    />
  );
}
