// The Allowed Roots: the folders the bridge may touch, added through the folder picker.
import { ArrowRight, FolderOpen, FolderPlus, Plus, Trash } from "@phosphor-icons/react";
import { shortenPath } from "../helpers";
import type { Page } from "../hooks/page";
import { nextPreviewRoot } from "../preview";
import { PathText, panelHead } from "../ui";

export function RootsPanel({ page, refreshTrust }: { page: Page; refreshTrust: () => Promise<void> }) {
  const { api, view, setView, isPending } = page;

  const onAddRoot = () => {
    if (!api) {
      const path = nextPreviewRoot(view.config.allowed_roots);
      setView((v) => ({ ...v, config: { ...v.config, allowed_roots: [...v.config.allowed_roots, path] } }));
      page.addPreviewEntry(`Allowed Root added: ${path}`);
      return;
    }
    void page.send("add-root", async () => {
      const path = await api.pickFolder();
      if (path === null) return;
      setView(await api.addAllowedRoot(path));
      await refreshTrust();
    });
  };

  const onRemoveRoot = (path: string) => {
    if (!api) {
      setView((v) => ({
        ...v,
        config: { ...v.config, allowed_roots: v.config.allowed_roots.filter((r) => r !== path) },
      }));
      page.addPreviewEntry(`Allowed Root removed: ${path}`);
      return;
    }
    void page.send(`remove-root:${path}`, async () => {
      setView(await api.removeAllowedRoot(path));
      await refreshTrust();
    });
  };

  return (
    <section className="card panel roots" aria-label="Filesystem">
      {panelHead(
        "Filesystem",
        "Allowed Roots",
        <FolderOpen />,
        <button
          type="button"
          className="icon-btn"
          aria-label="Add folder"
          title="Add folder"
          disabled={isPending("add-root")}
          onClick={onAddRoot}
        >
          <Plus weight="bold" />
        </button>,
      )}
      {view.config.allowed_roots.length === 0 ? (
        <button type="button" className="empty-add" disabled={isPending("add-root")} onClick={onAddRoot}>
          <FolderPlus size={24} weight="duotone" />
          <span className="empty-add-text">
            <strong>Add a project folder</strong>
            <span>Only supported text/code files inside selected roots can be accessed.</span>
          </span>
          <ArrowRight className="trailing" />
        </button>
      ) : (
        <ul className="root-list">
          {view.config.allowed_roots.map((root) => (
            <li key={root} className="root-row">
              <FolderOpen />
              <PathText className="root-path" text={shortenPath(root)} title={root} />
              <button
                type="button"
                className="icon-btn danger"
                aria-label={`Remove ${root}`}
                title="Remove folder"
                disabled={isPending(`remove-root:${root}`)}
                onClick={() => onRemoveRoot(root)}
              >
                <Trash />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
