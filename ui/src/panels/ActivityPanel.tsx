// Activity: the notice first, then the newest entries with Undo where a change can be undone.
import {
  ArrowUUpLeft,
  CheckCircle,
  FileText,
  FolderOpen,
  Info,
  MagnifyingGlass,
  PencilSimple,
  Trash,
  WarningCircle,
  type Icon,
} from "@phosphor-icons/react";
import { formatTime } from "../helpers";
import type { Page } from "../hooks/page";
import { breakAfterSlashes, oneOf } from "../ui";

const ACTIVITY_ICONS: Record<string, Icon> = {
  error: WarningCircle,
  read: FileText,
  list: FolderOpen,
  search: MagnifyingGlass,
  stat: Info,
  write: PencilSimple,
  rollback: ArrowUUpLeft,
};

const KINDS = ["info", "error", "read", "list", "search", "stat", "write", "rollback"];

export function ActivityPanel({ page }: { page: Page }) {
  const { api, activity, notice } = page;

  const onUndo = (changeId: string) => {
    if (!api) {
      page.showNotice("Undo simulated");
      return;
    }
    void page.send(`undo:${changeId}`, async () => {
      page.setView(await api.rollbackChange(changeId));
      page.showNotice("Change successfully reverted");
    });
  };

  if (activity.length === 0 && !notice) return null;
  const activityCount = activity.length + (notice ? 1 : 0);
  return (
    <section className="card panel activity" aria-label="Activity">
      <div className="activity-head">
        <span className="section-label">Activity</span>
        <span className="activity-count">{activityCount}</span>
        <button
          type="button"
          className="btn small ghost"
          onClick={() => {
            page.setActivity([]);
            page.setNotice(null);
          }}
        >
          <Trash />
          <span>Clear</span>
        </button>
      </div>
      <ul className="activity-list">
        {notice ? (
          <li className="activity-row notice" ref={page.noticeRef}>
            <WarningCircle />
            <span className="activity-message">{breakAfterSlashes(notice)}</span>
          </li>
        ) : null}
        {activity.map((entry) => {
          const KindIcon = ACTIVITY_ICONS[entry.kind] ?? CheckCircle;
          return (
            <li key={entry.id} className={`activity-row kind-${oneOf(entry.kind, KINDS, "other")}`}>
              <KindIcon />
              <span className="activity-message">{breakAfterSlashes(entry.message)}</span>
              <span className="activity-time">{formatTime(entry.at)}</span>
              {entry.change_id ? (
                <button
                  type="button"
                  className="btn small ghost undo"
                  title="Undo this change"
                  disabled={page.isPending(`undo:${entry.change_id}`)}
                  onClick={() => onUndo(entry.change_id as string)}
                >
                  <ArrowUUpLeft />
                  <span>Undo</span>
                </button>
              ) : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
