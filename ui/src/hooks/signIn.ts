// GitHub sign-in through the Worker's device flow: the code shown, the polls, and signing out.
import { useCallback, useRef, useState } from "react";
import { errorText, firstPollDelay, nextPollDelay, signInFailureText } from "../helpers";
import { PREVIEW_FLOW, PREVIEW_LOGIN, PREVIEW_SIGN_IN_MS } from "../preview";
import type { DeviceFlow } from "../types";
import type { Page } from "./page";

export function useSignIn(page: Page, saveSettings: () => Promise<void>, loadState: () => Promise<void>) {
  const { api, setView, showNotice } = page;
  const [deviceFlow, setDeviceFlow] = useState<DeviceFlow | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Bumped by sign-out and unmount so an answer to an older poll is ignored.
  const pollGeneration = useRef(0);

  const cancelPoll = useCallback(() => {
    pollGeneration.current += 1;
    if (pollTimer.current !== null) clearTimeout(pollTimer.current);
    pollTimer.current = null;
  }, []);

  const schedulePoll = (flow: DeviceFlow, delay: number) => {
    const generation = pollGeneration.current;
    pollTimer.current = setTimeout(() => {
      pollTimer.current = null;
      void poll(flow, delay, generation);
    }, delay);
  };

  const endSignIn = (message: string) => {
    setSigningIn(false);
    setDeviceFlow(null);
    showNotice(message);
  };

  const poll = async (flow: DeviceFlow, delay: number, generation: number) => {
    if (!api) return;
    try {
      const result = await api.pollSignIn(flow.device_code);
      if (generation !== pollGeneration.current) return;
      if (result.status === "authorized") {
        endSignIn(`Signed in as @${result.login ?? ""}`);
        await loadState();
        return;
      }
      if (result.status === "failed") {
        endSignIn(signInFailureText(result));
        return;
      }
      const next = nextPollDelay(delay, result);
      if (next !== "stop") schedulePoll(flow, next);
    } catch (e) {
      if (generation === pollGeneration.current) endSignIn(errorText(e));
    }
  };

  const onSignIn = async () => {
    setSigningIn(true);
    page.setNotice(null);
    if (!api) {
      setDeviceFlow(PREVIEW_FLOW);
      page.previewTimers.add(
        setTimeout(() => {
          setDeviceFlow(null);
          setSigningIn(false);
          setView((v) => ({ ...v, authenticated: true, config: { ...v.config, github_login: PREVIEW_LOGIN } }));
          showNotice(`Signed in as @${PREVIEW_LOGIN} (Browser Preview)`);
        }, PREVIEW_SIGN_IN_MS),
      );
      return;
    }
    cancelPoll();
    try {
      await saveSettings();
      const flow = await api.startSignIn();
      setDeviceFlow(flow);
      await api.openUrl(flow.verification_uri);
      schedulePoll(flow, firstPollDelay(flow.interval));
    } catch (e) {
      endSignIn(errorText(e));
    }
  };

  const onSignOut = async () => {
    cancelPoll();
    if (!api) {
      page.previewTimers.clear();
      setDeviceFlow(null);
      setSigningIn(false);
      setView((v) => ({
        ...v,
        authenticated: false,
        connection_state: "disconnected",
        config: { ...v.config, github_login: null },
      }));
      return;
    }
    void page.send("sign-out", async () => {
      const next = await api.signOut();
      setDeviceFlow(null);
      setSigningIn(false);
      setView(next);
    });
  };

  return { deviceFlow, signingIn, onSignIn, onSignOut, cancelPoll };
}

export type SignIn = ReturnType<typeof useSignIn>;
