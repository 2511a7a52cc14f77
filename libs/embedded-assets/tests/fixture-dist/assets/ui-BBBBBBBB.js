export function mount(root) {
  root.textContent = "Vorlix";
}
