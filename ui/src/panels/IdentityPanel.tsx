// The GitHub identity: the signed-in login, the device flow's code while signing in, or the
// sign-in button.
import { ArrowRight, CheckCircle, GithubLogo, LockKey, SignOut, UserCircle } from "@phosphor-icons/react";
import type { Page } from "../hooks/page";
import type { SignIn } from "../hooks/signIn";
import { panelHead } from "../ui";
import { CopyButton } from "./CopyButton";

export function IdentityPanel({ page, signIn }: { page: Page; signIn: SignIn }) {
  const { view, words } = page;
  const { deviceFlow, signingIn } = signIn;

  const identityBody = () => {
    if (view.authenticated) {
      return (
        <div className="identity-row">
          <UserCircle className="avatar" size={36} weight="duotone" />
          <div className="identity-text">
            <strong className="login">@{view.config.github_login ?? ""}</strong>
            <span className="small-line">
              <LockKey size={13} />
              <span>{words.keychainLine}</span>
            </span>
          </div>
          <span className="verified">
            <CheckCircle size={14} weight="fill" />
            <span>Verified</span>
          </span>
        </div>
      );
    }
    if (deviceFlow) {
      return (
        <div className="device-flow">
          <div className="waiting-bar" aria-hidden="true">
            <span />
          </div>
          <span className="flow-hint">Enter this code in your browser</span>
          <div className="user-code-row">
            <code className="user-code">{deviceFlow.user_code}</code>
            <CopyButton
              title="Copy code"
              label="Copy verification code"
              text={deviceFlow.user_code}
              showNotice={page.showNotice}
            />
          </div>
          <span className="flow-wait">Waiting for GitHub OAuth authorization...</span>
        </div>
      );
    }
    return (
      <button type="button" className="btn primary wide sign-in" disabled={signingIn} onClick={() => void signIn.onSignIn()}>
        {signingIn ? <span className="spinner" aria-hidden="true" /> : <GithubLogo weight="bold" />}
        <span>{signingIn ? "Opening browser..." : "Sign in with GitHub"}</span>
        {signingIn ? null : <ArrowRight className="trailing" />}
      </button>
    );
  };

  return (
    <section className="card panel identity" aria-label="GitHub">
      {panelHead(
        "GitHub",
        "Identity",
        <GithubLogo />,
        view.authenticated ? (
          <button
            type="button"
            className="btn small ghost"
            disabled={page.isPending("sign-out")}
            onClick={() => void signIn.onSignOut()}
          >
            <SignOut />
            <span>Sign out</span>
          </button>
        ) : undefined,
      )}
      {identityBody()}
    </section>
  );
}
