import { EmptyPage } from "../EmptyPage";

export default function CustomDeviceEditPage() {
  return <EmptyPage title={{ zh: "编辑自有设备", en: "Custom Device" }} />;
}
