import { EmptyPage } from "../EmptyPage";

export default function SellerAiSpace() {
  return <EmptyPage title={{ zh: "AI 助手", en: "AI Assistant" }} />;
}
