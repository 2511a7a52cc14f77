import { useParams } from "react-router-dom";
import { CustomDeviceForm } from "../devices/CustomDeviceForm";

export default function CustomDeviceEditPage() {
  const { id } = useParams();
  return <CustomDeviceForm key={id ?? "new"} deviceId={id} />;
}
