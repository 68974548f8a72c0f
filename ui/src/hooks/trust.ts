// The workspace trust list and the one change being saved.
import { useRef, useState } from "react";
import { errorText } from "../helpers";
import { previewTrustList } from "../preview";
import type { WorkspaceTrustView } from "../types";
import type { Page } from "./page";

export type TrustChange = Partial<Pick<WorkspaceTrustView, "mode" | "sandbox_scope">>;

export function useTrust(page: Page) {
  const { api } = page;
  const [trustList, setTrustList] = useState<WorkspaceTrustView[]>(() => (api ? [] : previewTrustList()));
  const [savingId, setSavingId] = useState<string | null>(null);
  // Read by answers that arrive after the render that started the save.
  const savingRef = useRef<string | null>(null);

  const refreshTrust = async () => {
    if (api) setTrustList(await api.listWorkspaceTrustPolicies());
  };

  const replaceTrust = (next: WorkspaceTrustView) =>
    setTrustList((list) => list.map((w) => (w.workspace_id === next.workspace_id ? next : w)));

  const onTrustChange = async (workspaceId: string, change: TrustChange) => {
    const before = trustList.find((w) => w.workspace_id === workspaceId);
    if (!before || savingRef.current === workspaceId) return;
    const next = { ...before, ...change };
    if (!api) {
      replaceTrust(next);
      page.addPreviewEntry(`Trust policy updated: ${next.workspace_name} · ${next.mode} · ${next.sandbox_scope}`);
      return;
    }
    page.setNotice(null);
    savingRef.current = workspaceId;
    setSavingId(workspaceId);
    replaceTrust(next);
    try {
      replaceTrust(await api.setWorkspaceTrustPolicy(workspaceId, next.mode, next.sandbox_scope));
    } catch (e) {
      replaceTrust(before);
      page.showNotice(`Trust policy update failed: ${errorText(e)}`);
    } finally {
      if (savingRef.current === workspaceId) {
        savingRef.current = null;
        setSavingId(null);
      }
    }
  };

  return { trustList, setTrustList, savingId, savingRef, refreshTrust, onTrustChange };
}

export type Trust = ReturnType<typeof useTrust>;
