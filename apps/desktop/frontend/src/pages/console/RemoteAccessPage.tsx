import { ListPage } from "../../views/ResourceView";

export default function RemoteAccessPage() {
  return (
    <ListPage
      ns="devices"
      title="remote.title"
      lists={[
        { label: "remote.tabs.devices", path: "/remote-access/devices?pageSize=100", actions: [{ label: "wakeOnLan", path: (id) => `/remote-access/devices/${id}/wol` }] },
        { label: "remote.tabs.sessions", path: "/remote-access/sessions" },
      ]}
    />
  );
}
