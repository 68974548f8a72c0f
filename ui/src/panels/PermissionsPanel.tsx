// Permissions & Policies: one policy select per capability, in six groups.
import { CaretDown, Sliders } from "@phosphor-icons/react";
import type { Page } from "../hooks/page";
import { PERMISSION_GROUPS } from "../texts";
import { oneOf } from "../ui";

const POLICIES = ["allow", "ask", "deny"];

export function PermissionsPanel({ page }: { page: Page }) {
  const { api, view, setView } = page;

  const onPolicy = (capability: string, policy: string) => {
    if (!api) {
      setView((v) => ({ ...v, config: { ...v.config, permissions: { ...v.config.permissions, [capability]: policy } } }));
      return;
    }
    void page.send(`policy:${capability}`, async () => setView(await api.setPermissionPolicy(capability, policy)));
  };

  return (
    <details className="card panel disclosure permissions" open>
      <summary>
        <div className="panel-title">
          <span className="section-label">Access Control</span>
          <h2>
            <Sliders />
            <span>Permissions &amp; Policies</span>
          </h2>
        </div>
        <CaretDown className="caret" />
      </summary>
      {PERMISSION_GROUPS.map((group) => (
        <div key={group.label} className={`policy-group ${group.kind}`}>
          <span className="group-label">{group.label}</span>
          {group.rows.map((r) => {
            const stored = view.config.permissions?.[r.capability];
            const value = stored ? stored : group.fallback;
            return (
              <div key={r.capability} className="policy-row">
                <div className="policy-text">
                  <span className="policy-label">{r.label}</span>
                  <span className="policy-desc">{r.description}</span>
                </div>
                <select
                  className={`policy-select policy-${oneOf(value, POLICIES, "other")}`}
                  aria-label={r.label}
                  data-capability={r.capability}
                  value={value}
                  disabled={page.isPending(`policy:${r.capability}`)}
                  onChange={(e) => onPolicy(r.capability, e.target.value)}
                >
                  <option value="allow">Allow</option>
                  <option value="ask">Ask</option>
                  <option value="deny">Deny</option>
                </select>
              </div>
            );
          })}
        </div>
      ))}
    </details>
  );
}
