export { default } from "../accounts/AddAccountPage";
