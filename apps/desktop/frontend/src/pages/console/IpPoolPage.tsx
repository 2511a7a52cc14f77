import { useTranslation } from "react-i18next";
import { ListPage } from "../../views/ResourceView";
import { EXIT_IP_COLUMNS } from "../../views/columns";
import { withQuestions } from "./Ask";

export default function IpPoolPage() {
  const { t } = useTranslation("devices");
  return (
    <ListPage
      ns="devices"
      title="ipPool.title"
      lists={[
        {
          label: "ipPool.tabs.exitIps",
          path: "/exit-ips",
          columns: EXIT_IP_COLUMNS,
          // A machine the organisation already has becomes an exit IP instead of a new one.
          listActions: [
            {
              label: "reuseVm",
              text: t("ipPool.reuseVm.action"),
              path: "/exit-ips/reuse-vm",
              form: [{ key: "vmId", label: t("ipPool.reuseVm.vmId"), required: true }],
              done: t("ipPool.reuseVm.done"),
            },
          ],
        },
        withQuestions({ label: "ipPool.tabs.proxyIps", path: "/proxy-ips", columns: ["ip", "port", "protocol", "region", "status", "expiresAt"] }, "devices", [
          {
            label: "preview",
            text: t("ipPool.preview.action"),
            fields: [
              { key: "region", label: t("ipPool.preview.region"), required: true },
              { key: "quantity", label: t("ipPool.preview.quantity"), number: true, required: true, initial: "1" },
            ],
            send: (client, values) => client.post("/proxy-ips/preview", values),
          },
        ]),
        { label: "ipPool.tabs.capacity", path: "/proxy-ips/capacity" },
        { label: "ipPool.tabs.regions", path: "/proxy-ips/regions" },
        { label: "ipPool.tabs.skus", path: "/device-skus" },
        { label: "ipPool.tabs.pricing", path: "/pricing-config" },
      ]}
    />
  );
}
