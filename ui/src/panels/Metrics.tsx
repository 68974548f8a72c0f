// The three quick metrics: the bridge, the folders and what the policies let an agent change.
import { FolderOpen, Link, PlugsConnected, ShieldCheck } from "@phosphor-icons/react";
import { rootsMetric, securityMetric } from "../helpers";
import type { ConnectionWords } from "../texts";
import type { AppViewState, ConnectionState } from "../types";

export function Metrics({ view, state, connWords }: { view: AppViewState; state: ConnectionState; connWords: ConnectionWords }) {
  return (
    <section className="metrics" aria-label="Quick metrics">
      <div className={`metric ${state === "connected" ? "live" : ""}`}>
        {state === "connected" ? <PlugsConnected weight="duotone" /> : <Link weight="duotone" />}
        <span className="metric-label">Bridge</span>
        <span className="metric-value">{connWords.chip}</span>
      </div>
      <div className="metric">
        <FolderOpen weight="duotone" />
        <span className="metric-label">Folders</span>
        <span className="metric-value">{rootsMetric(view.config.allowed_roots.length)}</span>
      </div>
      <div className="metric">
        <ShieldCheck weight="duotone" />
        <span className="metric-label">Security</span>
        <span className="metric-value">{securityMetric(view.config.permissions)}</span>
      </div>
    </section>
  );
}
