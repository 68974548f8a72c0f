// The page's start against the desktop host: the view state and trust list fetched, both events
// subscribed, and everything ended when the page goes away.
import { useCallback, useEffect } from "react";
import { errorText, mergeTrustList, pushActivity } from "../helpers";
import type { Page } from "./page";
import type { Settings } from "./settings";
import type { Trust } from "./trust";

// Fetches the view state (the fields take its settings) and then the trust list.
export function useLoadState(page: Page, settings: Settings, trust: Trust) {
  const { api, setView } = page;
  const { setWorkerUrlField, setDeviceNameField } = settings;
  const { setTrustList } = trust;
  return useCallback(async () => {
    if (!api) return;
    const state = await api.getState();
    setView(state);
    setWorkerUrlField(state.config.worker_url);
    setDeviceNameField(state.config.device_name);
    setTrustList(await api.listWorkspaceTrustPolicies());
  }, [api, setView, setWorkerUrlField, setDeviceNameField, setTrustList]);
}

export function useHostSession(page: Page, trust: Trust, loadState: () => Promise<void>, cancelPoll: () => void) {
  const { api, setView, setNotice, setActivity } = page;
  const { setTrustList, savingRef } = trust;
  useEffect(() => {
    if (!api) return;
    let gone = false;
    const unlisten: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (gone ? off() : unlisten.push(off)),
        (e) => !gone && setNotice(errorText(e)),
      );
    loadState().catch((e) => !gone && setNotice(errorText(e)));
    keep(api.onState((state) => setView(state)));
    keep(
      api.onActivity((entry) => {
        setActivity((list) => pushActivity(list, entry));
        // A workspace the agent registered gets its trust card at once.
        if (entry.capability === "register_workspace") {
          api.listWorkspaceTrustPolicies().then(
            (list) => !gone && setTrustList((current) => mergeTrustList(list, current, savingRef.current)),
            (e) => !gone && setNotice(errorText(e)),
          );
        }
      }),
    );
    return () => {
      gone = true;
      cancelPoll();
      unlisten.forEach((off) => off());
    };
  }, [api, loadState, cancelPoll, setView, setNotice, setActivity, setTrustList, savingRef]);
}
