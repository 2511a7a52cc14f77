import { useParams } from "react-router-dom";
import { CustomDeviceForm } from "../devices/CustomDeviceForm";
import { ListPage } from "../views/ResourceView";

export default function CustomDeviceEditPage() {
  const { id } = useParams();
  if (!id) return <CustomDeviceForm />;
  return <ListPage key={id} ns="devices" title="custom.editTitle" lists={[{ label: "custom.editTitle", path: `/custom-devices/${encodeURIComponent(id)}` }]} />;
}
