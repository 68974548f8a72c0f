// The page: the whole user interface, talking to the core through the host bridge only. Each
// panel lives in panels/, the state it shares in hooks/.
import { IconContext } from "@phosphor-icons/react";
import { usePage } from "./hooks/page";
import { useHostSession, useLoadState } from "./hooks/session";
import { useSettings } from "./hooks/settings";
import { useSignIn } from "./hooks/signIn";
import { useTheme } from "./hooks/theme";
import { useTrust } from "./hooks/trust";
import { ActivityPanel } from "./panels/ActivityPanel";
import { ApprovalsPanel } from "./panels/ApprovalsPanel";
import { ConnectionCard, connectionOf } from "./panels/ConnectionCard";
import { Footer } from "./panels/Footer";
import { GrantsPanel } from "./panels/GrantsPanel";
import { IdentityPanel } from "./panels/IdentityPanel";
import { Metrics } from "./panels/Metrics";
import { PermissionsPanel } from "./panels/PermissionsPanel";
import { RootsPanel } from "./panels/RootsPanel";
import { SettingsPanel } from "./panels/SettingsPanel";
import { TopBar } from "./panels/TopBar";
import { TrustPanel } from "./panels/TrustPanel";
import { ICON_DEFAULTS } from "./ui";

export default function App() {
  const theme = useTheme();
  const page = usePage();
  const trust = useTrust(page);
  const settings = useSettings(page);
  const loadState = useLoadState(page, settings, trust);
  const signIn = useSignIn(page, settings.saveSettings, loadState);
  useHostSession(page, trust, loadState, signIn.cancelPoll);

  const { view } = page;
  const conn = connectionOf(view, page);

  return (
    <IconContext.Provider value={ICON_DEFAULTS}>
      <div className="page" ref={page.pageRef}>
        <TopBar
          deviceName={conn.deviceName}
          theme={theme.theme}
          onToggleTheme={theme.toggle}
          state={conn.state}
          connWords={conn.connWords}
        />
        <Metrics view={view} state={conn.state} connWords={conn.connWords} />
        <ConnectionCard page={page} conn={conn} />
        <IdentityPanel page={page} signIn={signIn} />
        <ApprovalsPanel page={page} />
        <RootsPanel page={page} refreshTrust={trust.refreshTrust} />
        <TrustPanel trust={trust} />
        <PermissionsPanel page={page} />
        <GrantsPanel page={page} />
        <SettingsPanel page={page} settings={settings} />
        <ActivityPanel page={page} />
        <Footer permissions={view.config.permissions} />
      </div>
      {/* Always present, so assistive technology announces each new notice. */}
      <div className="visually-hidden" aria-live="polite" aria-atomic="true">
        {page.notice ?? ""}
      </div>
    </IconContext.Provider>
  );
}
