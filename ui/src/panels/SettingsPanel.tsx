// Worker & Device: the Worker URL and device name, saved together, and the device id.
import { CaretDown, FloppyDisk, Globe, LockKey } from "@phosphor-icons/react";
import type { Page } from "../hooks/page";
import type { Settings } from "../hooks/settings";
import { CopyButton } from "./CopyButton";

export function SettingsPanel({ page, settings }: { page: Page; settings: Settings }) {
  const { view, words } = page;
  return (
    <details className="card panel disclosure settings">
      <summary>
        <div className="panel-title">
          <span className="section-label">Configuration</span>
          <h2>
            <Globe />
            <span>Worker &amp; Device</span>
          </h2>
        </div>
        <CaretDown className="caret" />
      </summary>
      <label className="field">
        <span>Remote MCP Worker URL</span>
        <input
          type="url"
          spellCheck={false}
          autoComplete="off"
          placeholder="https://vorlanthe-worker.example.workers.dev"
          value={settings.workerUrlField}
          onChange={(e) => settings.setWorkerUrlField(e.target.value)}
        />
      </label>
      <label className="field">
        <span>Device Name</span>
        <input
          type="text"
          autoComplete="off"
          placeholder={words.deviceNamePlaceholder}
          value={settings.deviceNameField}
          onChange={(e) => settings.setDeviceNameField(e.target.value)}
        />
      </label>
      <button
        type="button"
        className="btn primary wide"
        disabled={page.isPending("save-settings")}
        onClick={settings.onSaveSettings}
      >
        <FloppyDisk weight="bold" />
        <span>Save settings</span>
      </button>
      <div className="device-id">
        <LockKey size={14} />
        <span className="device-id-text">ID · {view.config.device_id === "" ? "generating..." : view.config.device_id}</span>
        {view.config.device_id !== "" ? (
          <CopyButton title="Copy Device ID" label="Copy Device ID" text={view.config.device_id} showNotice={page.showNotice} />
        ) : null}
      </div>
    </details>
  );
}
