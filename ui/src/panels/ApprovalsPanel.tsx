// Pending approvals: one card per request waiting for the user, answered with Deny, Allow Once or
// Allow for Session.
import {
  CaretDown,
  Check,
  GithubLogo,
  Hand,
  PencilSimple,
  Prohibit,
  ShieldCheck,
  ShieldPlus,
  TerminalWindow,
  Warning,
} from "@phosphor-icons/react";
import { diffLines, riskLabel, riskLevel, shortDigest } from "../helpers";
import type { Page } from "../hooks/page";
import type { PendingApproval } from "../types";
import { breakAfterSlashes, oneOf, panelHead } from "../ui";

const RISK_LEVELS = ["low", "medium", "high"];

export function ApprovalsPanel({ page }: { page: Page }) {
  const { api, view, setView } = page;

  const onRespond = (approval: PendingApproval, decision: string) => {
    if (!api) {
      setView((v) => ({
        ...v,
        pending_approvals: v.pending_approvals.filter((a) => a.approval_id !== approval.approval_id),
      }));
      return;
    }
    void page.send(`approval:${approval.approval_id}`, async () =>
      setView(await api.respondApproval(approval.approval_id, decision)),
    );
  };

  const approvalCard = (a: PendingApproval) => {
    const isCommand = a.capability === "run_command";
    const kind = isCommand ? "execution" : a.is_mutation ? "mutation" : "plain";
    const BadgeIcon = isCommand ? TerminalWindow : a.is_mutation ? PencilSimple : ShieldPlus;
    const showCounts = a.added_lines != null || a.removed_lines != null;
    const answering = page.isPending(`approval:${a.approval_id}`);
    return (
      <article key={a.approval_id} className={`approval-card ${kind}`} data-approval-id={a.approval_id}>
        <div className="approval-head">
          <span className={`approval-badge ${kind}`}>
            <BadgeIcon size={14} weight="bold" />
            <span>{a.tool_name}</span>
          </span>
          <span className="requester">
            <GithubLogo size={14} />
            <span>Authenticated account: @{a.requester_login}</span>
          </span>
        </div>
        {isCommand ? (
          <>
            <div className="approval-alert execution">
              <TerminalWindow />
              <span>This action will spawn a local subprocess on your machine.</span>
            </div>
            <div className="command-box">
              <div className="command-meta">
                <span className={`risk-badge risk-${oneOf(riskLevel(a.risk_level), RISK_LEVELS, "medium")}`}>{riskLabel(a.risk_level)}</span>
                {a.timeout_secs ? <span className="command-timeout">Timeout: {a.timeout_secs}s</span> : null}
              </div>
              <div className="command-line">$ {breakAfterSlashes(a.command_line ? a.command_line : a.target)}</div>
              {a.resolved_binary ? (
                <div className="command-detail">
                  <span className="detail-label">Resolved binary:</span> <span className="mono">{breakAfterSlashes(a.resolved_binary)}</span>
                  {a.binary_size != null ? <span className="size"> ({a.binary_size.toLocaleString()} bytes)</span> : null}
                  {a.binary_sha256 ? (
                    <span className="digest" title={a.binary_sha256}>
                      {" "}
                      [sha256:{shortDigest(a.binary_sha256)}]
                    </span>
                  ) : null}
                </div>
              ) : null}
              {a.cwd ? (
                <div className="command-detail">
                  <span className="detail-label">Working directory:</span> <span className="mono">{breakAfterSlashes(a.cwd)}</span>
                </div>
              ) : null}
            </div>
          </>
        ) : (
          <>
            {a.is_mutation ? (
              <div className="approval-alert mutation">
                <Warning />
                <span>This action will modify your local filesystem.</span>
              </div>
            ) : null}
            <div className="approval-target">
              <span className="detail-label">Requested Target</span>
              <span className="target-text">{breakAfterSlashes(a.target)}</span>
            </div>
            {showCounts ? (
              <div className="line-counts">
                <span className="count-added">+{a.added_lines ?? 0}</span>
                <span className="count-removed">-{a.removed_lines ?? 0}</span>
                <span>lines changed</span>
              </div>
            ) : null}
            {a.diff_preview ? (
              <details className="diff" open>
                <summary>
                  <span>Diff Preview</span>
                  <CaretDown className="caret" size={14} />
                </summary>
                <div className="diff-lines">
                  {diffLines(a.diff_preview).map((line, i) => (
                    <div key={i} className={`diff-line ${line.kind}`}>
                      {line.text}
                    </div>
                  ))}
                </div>
              </details>
            ) : null}
          </>
        )}
        <div className={`approval-actions ${isCommand ? "two" : ""}`}>
          <button type="button" className="btn deny" disabled={answering} onClick={() => onRespond(a, "deny")}>
            <Prohibit />
            <span>Deny</span>
          </button>
          <button type="button" className="btn allow-once" disabled={answering} onClick={() => onRespond(a, "allow_once")}>
            <Check />
            <span>Allow Once</span>
          </button>
          {isCommand ? null : (
            <button
              type="button"
              className="btn allow-session"
              disabled={answering}
              onClick={() => onRespond(a, "allow_session")}
            >
              <ShieldCheck />
              <span>Allow for Session</span>
            </button>
          )}
        </div>
      </article>
    );
  };

  if (view.pending_approvals.length === 0) return null;
  return (
    <section className="card panel approvals" aria-label="Action Required">
      {panelHead(
        "Action Required",
        `Pending Approval (${view.pending_approvals.length})`,
        <Hand className="pulse" weight="fill" />,
      )}
      {view.pending_approvals.map(approvalCard)}
    </section>
  );
}
