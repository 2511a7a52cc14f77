export { default } from "../profiles/ProfilesPage";
