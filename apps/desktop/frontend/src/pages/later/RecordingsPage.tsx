import { EmptyPage } from "../EmptyPage";

export default function RecordingsPage() {
  return <EmptyPage title={{ zh: "录制管理", en: "Recordings" }} />;
}
