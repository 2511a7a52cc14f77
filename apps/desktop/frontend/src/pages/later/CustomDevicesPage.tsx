import { ListPage } from "../views/ResourceView";

export default function CustomDevicesPage() {
  return (
    <ListPage
      ns="devices"
      title="custom.title"
      lists={[
        { label: "custom.tabs.devices", path: "/custom-devices" },
      ]}
    />
  );
}
