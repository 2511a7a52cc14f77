import { ListPage } from "../views/ResourceView";

export default function IpPoolPage() {
  return (
    <ListPage
      ns="devices"
      title="ipPool.title"
      lists={[
        { label: "ipPool.tabs.exitIps", path: "/exit-ips" },
        { label: "ipPool.tabs.proxyIps", path: "/proxy-ips" },
      ]}
    />
  );
}
