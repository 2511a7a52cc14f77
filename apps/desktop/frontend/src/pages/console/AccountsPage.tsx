export { default } from "../accounts/AccountsPage";
