// The Worker URL and device name fields, and saving them (also the first step of a sign-in).
import { useState } from "react";
import { normalizeWorkerUrl } from "../helpers";
import type { Page } from "./page";

export function useSettings(page: Page) {
  const { api, view, setView } = page;
  const [workerUrlField, setWorkerUrlField] = useState(view.config.worker_url);
  const [deviceNameField, setDeviceNameField] = useState(view.config.device_name);

  const saveSettings = async (): Promise<void> => {
    const url = normalizeWorkerUrl(workerUrlField);
    if (!api) {
      setView((v) => ({ ...v, config: { ...v.config, worker_url: url, device_name: deviceNameField } }));
      setWorkerUrlField(url);
      page.showNotice("Settings saved successfully");
      return;
    }
    const saved = await api.saveSettings(url, deviceNameField);
    setView(saved);
    setWorkerUrlField(saved.config.worker_url);
  };

  const onSaveSettings = () => {
    page.setNotice(null);
    void page.send("save-settings", saveSettings);
  };

  return {
    workerUrlField,
    setWorkerUrlField,
    deviceNameField,
    setDeviceNameField,
    saveSettings,
    onSaveSettings,
  };
}

export type Settings = ReturnType<typeof useSettings>;
