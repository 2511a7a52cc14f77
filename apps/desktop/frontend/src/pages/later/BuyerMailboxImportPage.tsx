import { EmptyPage } from "../EmptyPage";

export default function BuyerMailboxImportPage() {
  return <EmptyPage title={{ zh: "买家邮箱批量导入", en: "Buyer Mailbox Import" }} />;
}
