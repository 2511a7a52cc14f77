import { EmptyPage } from "../EmptyPage";

export default function FingerprintTemplatesPage() {
  return <EmptyPage title={{ zh: "指纹模板", en: "Fingerprint Templates" }} />;
}
