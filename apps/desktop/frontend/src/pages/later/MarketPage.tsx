import type { Label } from "../../app/nav";
import { EmptyPage } from "../EmptyPage";

export default function MarketPage({ title }: { title?: Label }) {
  return <EmptyPage title={title ?? { zh: "市场", en: "Market" }} />;
}
