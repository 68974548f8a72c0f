// The connection card: the status orb, title and sentence, the connect button and the last error.
import { HardDrives, LockKey, PlugsConnected, Power, WarningCircle } from "@phosphor-icons/react";
import { connectionWords, deviceLabel, isActive, isBusy, knownConnectionState, statusSentence } from "../helpers";
import { PREVIEW_CONNECT_MS } from "../preview";
import type { Page } from "../hooks/page";
import type { AppViewState } from "../types";
import { breakAfterSlashes } from "../ui";

// What the page derives from the connection state on every change.
export function connectionOf(view: AppViewState, page: Page) {
  const state = knownConnectionState(view.connection_state);
  const active = isActive(state);
  return {
    state,
    active,
    busy: isBusy(state),
    canConnect: view.authenticated && view.config.allowed_roots.length > 0 && !active,
    connWords: connectionWords(state),
    deviceName: deviceLabel(view.config.device_name, page.words),
  };
}

export type Connection = ReturnType<typeof connectionOf>;

export function ConnectionCard({ page, conn }: { page: Page; conn: Connection }) {
  const { api, view, setView } = page;
  const { state, active, busy, canConnect, connWords, deviceName } = conn;

  const onConnect = () => {
    page.setNotice(null);
    if (!api) {
      page.previewTimers.clear();
      if (active) {
        setView((v) => ({ ...v, connection_state: "disconnected" }));
        page.addPreviewEntry("Bridge disconnected");
        return;
      }
      setView((v) => ({ ...v, connection_state: "connecting" }));
      page.previewTimers.add(
        setTimeout(() => {
          setView((v) => ({ ...v, connection_state: "connected" }));
          page.addPreviewEntry("Bridge connected to remote MCP worker");
        }, PREVIEW_CONNECT_MS),
      );
      return;
    }
    void page.send("connect", async () => setView(await (active ? api.disconnect() : api.connect())));
  };

  const orbIcon = () => {
    if (state === "connected") return <PlugsConnected size={40} weight="duotone" />;
    if (state === "error") return <WarningCircle size={40} weight="duotone" />;
    return <HardDrives size={40} weight="duotone" />;
  };

  return (
    <section className="card connection-card">
      <span className="kicker">
        <LockKey size={14} weight="bold" />
        <span>Private Outbound Bridge</span>
      </span>
      <div className={`orb state-${state}`} aria-hidden="true">
        <span className="orb-ring" />
        <span className="orb-core">{orbIcon()}</span>
      </div>
      <h2 className="status-title">{connWords.title}</h2>
      <p className="status-sentence">
        {statusSentence(state, view.authenticated, view.config.github_login, deviceName, view.config.worker_url)}
      </p>
      <button
        type="button"
        className={`connect-btn ${active ? "active" : ""} ${busy ? "busy" : ""}`}
        disabled={!(active || canConnect) || page.isPending("connect")}
        onClick={onConnect}
      >
        {busy ? (
          <span className="spinner" aria-hidden="true" />
        ) : active ? (
          <Power weight="bold" />
        ) : (
          <PlugsConnected weight="bold" />
        )}
        <span>{connWords.button}</span>
      </button>
      {view.authenticated ? null : (
        <span className="connect-hint">
          <LockKey size={14} />
          <span>Sign in with GitHub and add a folder to enable</span>
        </span>
      )}
      {view.last_error ? (
        <div className="last-error" role="alert">
          <WarningCircle />
          <span>{breakAfterSlashes(view.last_error)}</span>
        </div>
      ) : null}
    </section>
  );
}
