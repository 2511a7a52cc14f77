// The pages' confirmation lives with the shared components (the resource views ask with it
// too); the account pages keep asking through this name.
export { useConfirm } from "../../components/useConfirm";
