// The footer: the authority line and whether commands run.
import { ShieldCheck } from "@phosphor-icons/react";
import { commandFooter } from "../helpers";

export function Footer({ permissions }: { permissions: Record<string, string> }) {
  return (
    <footer className="footer">
      <span>
        <ShieldCheck size={14} />
        <span> Read &amp; Safe Write Authority</span>
      </span>
      <span>{commandFooter(permissions)}</span>
    </footer>
  );
}
