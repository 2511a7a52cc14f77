import { EmptyPage } from "../EmptyPage";

export default function ShopMailboxPage() {
  return <EmptyPage title={{ zh: "店铺客服邮箱", en: "Store Mailbox" }} />;
}
