export { default } from "../accounts/AccountDetailPage";
