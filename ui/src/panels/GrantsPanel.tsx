// Session grants: standing approvals of this connection, revoked one by one or all at once.
import { Clock, Trash, X } from "@phosphor-icons/react";
import { grantScopeLabel } from "../helpers";
import type { Page } from "../hooks/page";
import { PathText, panelHead } from "../ui";

export function GrantsPanel({ page }: { page: Page }) {
  const { api, view, setView, isPending } = page;

  const onRevokeGrant = (grantId: string) => {
    if (!api) {
      setView((v) => ({ ...v, session_grants: v.session_grants.filter((g) => g.id !== grantId) }));
      return;
    }
    void page.send(`grant:${grantId}`, async () => setView(await api.revokeSessionGrant(grantId)));
  };

  const onRevokeAll = () => {
    if (!api) {
      setView((v) => ({ ...v, session_grants: [] }));
      return;
    }
    void page.send("grants", async () => setView(await api.revokeAllSessionGrants()));
  };

  if (view.session_grants.length === 0) return null;
  return (
    <section className="card panel grants" aria-label="Temporary Grants">
      {panelHead(
        "Temporary Grants",
        `Session Grants (${view.session_grants.length})`,
        <Clock />,
        <button type="button" className="btn small ghost danger" disabled={isPending("grants")} onClick={onRevokeAll}>
          <Trash />
          <span>Revoke All</span>
        </button>,
      )}
      <ul className="grant-list">
        {view.session_grants.map((g) => (
          <li key={g.id} className="grant-row">
            <div className="grant-text">
              <span className="grant-capability">{g.capability}</span>
              <PathText className="grant-scope" text={grantScopeLabel(g.scope)} title={g.scope?.path ?? undefined} />
              <span className="grant-note">Active for current connection session</span>
            </div>
            <button
              type="button"
              className="icon-btn danger"
              title="Revoke session grant"
              aria-label="Revoke session grant"
              disabled={isPending(`grant:${g.id}`) || isPending("grants")}
              onClick={() => onRevokeGrant(g.id)}
            >
              <X weight="bold" />
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
