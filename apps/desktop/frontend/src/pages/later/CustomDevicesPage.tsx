import { EmptyPage } from "../EmptyPage";

export default function CustomDevicesPage() {
  return <EmptyPage title={{ zh: "自有设备", en: "Custom Devices" }} />;
}
