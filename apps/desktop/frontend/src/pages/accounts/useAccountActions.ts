// An account row's own actions: star, delete (after a preview of what goes with it),
// restore from the trash and delete for good, each asked before it acts where it destroys.
import { useTranslation } from "react-i18next";
import { api } from "../../api/client";
import { note } from "../../browser/toasts";
import { failureText } from "../../wire/failure";
import { i18next } from "../../i18n";
import { deletePreview } from "../../accounts/families";
import { useConfirm } from "./useConfirm";
import type { Shop } from "./shops";

export function useAccountActions(reload: () => void) {
  const { t } = useTranslation("accounts");
  const confirm = useConfirm();
  const star = async (shop: Shop) => {
    try {
      await api.post(`/seller/shops/${encodeURIComponent(shop.id)}/star`, { starred: !shop.starred });
      reload();
    } catch (error) {
      note(failureText(error, i18next.t), "error");
    }
  };
  const remove = async (shop: Shop) => {
    let preview = { name: shop.name ?? shop.id, linkedAccounts: 0, exitIp: null as string | null };
    try {
      preview = { ...preview, ...(await deletePreview(shop.id)), name: shop.name ?? shop.id };
    } catch (error) {
      console.warn("[accounts] delete preview unavailable:", error);
    }
    const lines = [t("remove.message", { name: preview.name })];
    if (preview.linkedAccounts > 0) lines.push(t("remove.links", { count: preview.linkedAccounts }));
    if (preview.exitIp) lines.push(t("remove.ip", { ip: preview.exitIp }));
    if (!(await confirm.ask({ title: t("remove.title"), message: lines.join("\n"), confirmLabel: t("remove.confirm") }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}`);
      note(t("remove.done"), "success");
      reload();
    } catch (error) {
      note(t("remove.failed", { error: failureText(error, i18next.t) }), "error");
    }
  };
  const restore = async (shop: Shop) => {
    try {
      await api.post(`/seller/shops/${encodeURIComponent(shop.id)}/restore`, {});
      note(t("remove.restored"), "success");
      reload();
    } catch (error) {
      note(t("remove.restoreFailed", { error: failureText(error, i18next.t) }), "error");
    }
  };
  const removeForever = async (shop: Shop) => {
    if (!(await confirm.ask({ title: t("remove.foreverTitle"), message: t("remove.foreverMessage", { name: shop.name ?? shop.id }), confirmLabel: t("actions.deleteForever") }))) return;
    try {
      await api.delete(`/seller/shops/${encodeURIComponent(shop.id)}/permanent`);
      note(t("remove.done"), "success");
      reload();
    } catch (error) {
      note(t("remove.failed", { error: failureText(error, i18next.t) }), "error");
    }
  };
  return { star, remove, restore, removeForever, dialog: confirm.dialog };
}

export type AccountActions = ReturnType<typeof useAccountActions>;
