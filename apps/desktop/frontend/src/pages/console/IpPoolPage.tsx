import { ListPage } from "../../views/ResourceView";
import { EXIT_IP_COLUMNS } from "../../views/columns";

export default function IpPoolPage() {
  return (
    <ListPage
      ns="devices"
      title="ipPool.title"
      lists={[
        { label: "ipPool.tabs.exitIps", path: "/exit-ips", columns: EXIT_IP_COLUMNS },
        { label: "ipPool.tabs.proxyIps", path: "/proxy-ips", columns: ["ip", "port", "protocol", "region", "status", "expiresAt"] },
        { label: "ipPool.tabs.capacity", path: "/proxy-ips/capacity" },
        { label: "ipPool.tabs.regions", path: "/proxy-ips/regions" },
        { label: "ipPool.tabs.skus", path: "/device-skus" },
        { label: "ipPool.tabs.pricing", path: "/pricing-config" },
      ]}
    />
  );
}
