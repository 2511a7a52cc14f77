import { ListPage } from "../views/ResourceView";

export default function FingerprintTemplatesPage() {
  return (
    <ListPage
      ns="protection"
      title="templates.title"
      lists={[
        {
          label: "templates.tabs.templates",
          path: "/fingerprint-templates",
          actions: [
            { label: "clone", path: (id) => `/fingerprint-templates/${id}/clone` },
            { label: "export", method: "GET", path: (id) => `/fingerprint-templates/${id}/export` },
          ],
        },
        { label: "templates.tabs.presets", path: "/fingerprint-templates/presets" },
      ]}
    />
  );
}
