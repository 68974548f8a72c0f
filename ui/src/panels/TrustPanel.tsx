// Workspace trust: per registered workspace its trust mode and authority scope.
import { Key, ShieldCheck, Warning } from "@phosphor-icons/react";
import { shortenPath } from "../helpers";
import type { Trust } from "../hooks/trust";
import { SANDBOX_SCOPES, TRUST_MODES } from "../texts";
import type { WorkspaceTrustView } from "../types";
import { PathText, panelHead } from "../ui";

export function TrustPanel({ trust }: { trust: Trust }) {
  const { trustList, savingId, onTrustChange } = trust;

  const trustCard = (w: WorkspaceTrustView) => {
    const saving = savingId === w.workspace_id;
    const modeLabel = TRUST_MODES.find((m) => m.mode === w.mode)?.label;
    return (
      <article key={w.workspace_id} className="trust-card" data-workspace-id={w.workspace_id}>
        <div className="trust-head">
          <div className="trust-name">
            <strong>{w.workspace_name}</strong>
            <PathText className="trust-root" text={shortenPath(w.canonical_root)} title={w.canonical_root} />
          </div>
          {saving ? (
            <span className="trust-badge saving">Saving…</span>
          ) : modeLabel ? (
            <span className={`trust-badge mode-${w.mode}`}>{modeLabel}</span>
          ) : null}
        </div>
        <div className="trust-modes" role="group" aria-label={`Trust mode for ${w.workspace_name}`}>
          {TRUST_MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className={`trust-mode ${w.mode === m.mode ? "current" : ""}`}
              aria-pressed={w.mode === m.mode}
              disabled={saving}
              onClick={() => void onTrustChange(w.workspace_id, { mode: m.mode })}
            >
              <span className="trust-mode-label">{m.label}</span>
              <span className="trust-mode-desc">{m.description}</span>
            </button>
          ))}
        </div>
        <div className="scope-row">
          <div>
            <span className="scope-title">Authority scope</span>
            <span className="scope-hint">Scope is separate from approval behavior.</span>
          </div>
          <select
            aria-label={`Authority scope for ${w.workspace_name}`}
            value={w.sandbox_scope}
            disabled={saving}
            onChange={(e) => void onTrustChange(w.workspace_id, { sandbox_scope: e.target.value })}
          >
            {SANDBOX_SCOPES.map((s) => (
              <option key={s.scope} value={s.scope}>
                {s.label}
              </option>
            ))}
          </select>
        </div>
        {w.sandbox_scope === "device" ? (
          <div className="note device-note">
            <Warning />
            <span>
              Device scope grants exposed Vorlanthe capabilities across this device, subject to explicit local denies
              and normal OS/user privileges. It does not grant sudo or root.
            </span>
          </div>
        ) : null}
        <div className="note credential-note">
          <Key />
          <span>Credentials stay locally brokered; trust mode does not expose raw secrets to the remote model.</span>
        </div>
      </article>
    );
  };

  return (
    <section className="card panel trust" aria-label="Autonomy">
      {panelHead("Autonomy", "Workspace Trust Modes", <ShieldCheck />, <span className="badge">Local only</span>)}
      {trustList.length === 0 ? (
        <div className="empty-text">
          <strong>No registered workspace yet</strong>
          <span>Register a workspace to choose Guarded, Approve for Me, or Full Access for that workspace.</span>
        </div>
      ) : (
        trustList.map(trustCard)
      )}
    </section>
  );
}
