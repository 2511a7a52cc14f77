import { ListPage } from "../views/ResourceView";

export default function FingerprintTemplatesPage() {
  return (
    <ListPage
      ns="protection"
      title="templates.title"
      lists={[
        { label: "templates.tabs.templates", path: "/fingerprint-templates" },
        { label: "templates.tabs.presets", path: "/fingerprint-templates/presets" },
      ]}
    />
  );
}
