// Pure helpers of the page: the Worker URL rule, path shortening, labels and small decisions.
import type { ConnectionState, GrantScope, PollResult, WorkspaceTrustView } from "./types";
import { CONNECTION_WORDS, type ConnectionWords } from "./texts";

export function normalizeWorkerUrl(field: string): string {
  const trimmed = field.trim().replace(/\/+$/, "");
  if (trimmed === "") throw new Error("Worker URL is required");
  const url = new URL(trimmed);
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new Error("Worker URL must use http or https");
  }
  return url.origin + url.pathname.replace(/\/+$/, "");
}

// Where the last component of a path begins (trailing separators belong to it).
function lastComponentStart(chars: string[]): number {
  let end = chars.length;
  while (end > 0 && chars[end - 1] === "/") end -= 1;
  if (end === 0) return 0;
  const slash = chars.lastIndexOf("/", end - 1);
  return slash < 0 ? 0 : slash + 1;
}

// Counts characters, not UTF-16 units, so a path with emoji is not cut inside one. A last
// component longer than the kept end stays whole where that still shortens the path: it is the
// name that tells two paths apart.
export function shortenPath(path: string): string {
  const chars = Array.from(path);
  if (chars.length <= 44) return path;
  const head = chars.slice(0, 16).join("") + "…";
  const nameStart = lastComponentStart(chars);
  if (chars.length - nameStart > 24 && nameStart > 17) return head + chars.slice(nameStart).join("");
  return head + chars.slice(-24).join("");
}

// A shown path (or a label ending in one) split before its last component, so the page can cut
// the front and keep the name whole.
export function splitLastComponent(text: string): [string, string] {
  const chars = Array.from(text);
  const start = lastComponentStart(chars);
  return [chars.slice(0, start).join(""), chars.slice(start).join("")];
}

export function grantScopeLabel(scope: GrantScope | null | undefined): string {
  const path = shortenPath(scope?.path ?? "");
  switch (scope?.type) {
    case "device":
      return "Device";
    case "filesystem_root":
      return `Root: ${path}`;
    case "directory":
      return `Folder: ${path}`;
    case "exact_path":
      return `File: ${path}`;
    default:
      return "Unknown";
  }
}

export function knownConnectionState(state: string): ConnectionState {
  return state in CONNECTION_WORDS ? (state as ConnectionState) : "disconnected";
}

export function connectionWords(state: string): ConnectionWords {
  return CONNECTION_WORDS[knownConnectionState(state)];
}

export function isActive(state: string): boolean {
  return state === "connected" || state === "connecting" || state === "reconnecting";
}

export function isBusy(state: string): boolean {
  return state === "connecting" || state === "reconnecting";
}

export function statusSentence(
  state: string,
  authenticated: boolean,
  login: string | null,
  deviceLabel: string,
  workerUrl: string,
): string {
  switch (state) {
    case "connecting":
      return connectingSentence(workerUrl);
    case "reconnecting":
      return "Connection dropped. Retrying handshake with exponential backoff.";
    case "connected":
      return authenticated
        ? `@${login ?? ""} · ${deviceLabel} is active on the MCP bridge.`
        : "Connected to bridge. Waiting for MCP requests.";
    case "error":
      return "Handshake failed. Check your Worker URL settings and try again.";
    default:
      return authenticated
        ? "Signed in with GitHub. Ready to connect and expose allowed roots to remote MCP."
        : "Sign in with GitHub and select an allowed folder to enable the MCP bridge.";
  }
}

// The capabilities through which an agent can change the user's files: the file changes, and a
// command (which runs with the roots writable).
const CHANGE_CAPABILITIES = ["create_directory", "create_file", "patch_file", "write_file", "run_command"];

// A missing or empty policy is the core's default for these capabilities: ask.
function policyOf(permissions: Record<string, string>, capability: string): string {
  return permissions[capability] || "ask";
}

// The "Security" metric says what the policies let an agent do to the files.
export function securityMetric(permissions: Record<string, string>): string {
  const policies = CHANGE_CAPABILITIES.map((c) => policyOf(permissions, c));
  if (policies.every((p) => p === "deny")) return "Read-only";
  if (policies.includes("allow")) return "Read-write";
  return "Ask to write";
}

// The footer's right half: whether commands run, by the run_command policy; reads and changes
// are held to 1 MB either way.
export function commandFooter(permissions: Record<string, string>): string {
  switch (policyOf(permissions, "run_command")) {
    case "deny":
      return "Shell disabled · 1 MB max";
    case "allow":
      return "Shell enabled · 1 MB max";
    default:
      return "Shell on approval · 1 MB max";
  }
}

// The connecting sentence names what the Worker URL says: TLS only for https, the Cloudflare
// Worker only for a host on its workers.dev domain, otherwise the host itself.
export function connectingSentence(workerUrl: string): string {
  let url: URL;
  try {
    url = new URL(workerUrl.trim());
  } catch {
    return "Opening an outbound connection to the Worker control plane.";
  }
  const host = url.hostname;
  const cloudflare = host === "workers.dev" || host.endsWith(".workers.dev");
  if (url.protocol === "https:") {
    return cloudflare
      ? "Opening an outbound TLS tunnel to the Cloudflare Worker control plane."
      : `Opening an outbound TLS tunnel to the Worker control plane at ${host}.`;
  }
  if (url.protocol === "http:") return `Opening an outbound unencrypted link to the Worker control plane at ${host}.`;
  return "Opening an outbound connection to the Worker control plane.";
}

export function rootsMetric(count: number): string {
  return count === 1 ? "1 Root" : `${count} Roots`;
}

// A command rejects with its own text (shown as it is); an error the page raises shows its type.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

export type DiffLineKind = "added" | "removed" | "context";

export function diffLines(preview: string): { kind: DiffLineKind; text: string }[] {
  return preview.split("\n").map((text) => ({
    kind: text.startsWith("+") ? "added" : text.startsWith("-") ? "removed" : "context",
    text,
  }));
}

export function riskLevel(level: string | null | undefined): string {
  return level && level !== "" ? level : "medium";
}

export function riskLabel(level: string | null | undefined): string {
  return `${riskLevel(level).toUpperCase()} RISK`;
}

export function shortDigest(sha256: string): string {
  return sha256.slice(0, 8);
}

// Delays in milliseconds. "stop" ends polling; the page acts on the stop itself.
export const MIN_FIRST_POLL_SECONDS = 5;

export function firstPollDelay(interval: number): number {
  return Math.max(interval, MIN_FIRST_POLL_SECONDS) * 1000;
}

export function nextPollDelay(current: number, result: PollResult): number | "stop" {
  switch (result.status) {
    case "authorized":
    case "failed":
      return "stop";
    case "slow_down":
      return typeof result.interval === "number" ? result.interval * 1000 : current + 5000;
    default:
      return current;
  }
}

export function signInFailureText(result: PollResult): string {
  return result.description || result.error || "GitHub sign-in failed";
}

export type Theme = "light" | "dark";

export function initialTheme(stored: string | null, prefersDark: boolean): string {
  if (stored) return stored;
  return prefersDark ? "dark" : "light";
}

export function toggleTheme(theme: string): Theme {
  return theme === "dark" ? "light" : "dark";
}

export interface PlatformWords {
  thisDevice: string;
  keychainLine: string;
  deviceNamePlaceholder: string;
}

// Fixed texts that name the Mac follow the platform the web view runs on.
export function platformWords(userAgent: string): PlatformWords {
  const mac = /Macintosh|Mac OS X/.test(userAgent) && !/iPhone|iPad/.test(userAgent);
  return mac
    ? {
        thisDevice: "This Mac",
        keychainLine: "Token in macOS Keychain",
        deviceNamePlaceholder: "e.g. MacBook Pro M3",
      }
    : {
        thisDevice: "This computer",
        keychainLine: "Token in system keyring",
        deviceNamePlaceholder: "e.g. ThinkPad X1",
      };
}

export function deviceLabel(name: string, words: PlatformWords): string {
  return name === "" ? words.thisDevice : name;
}

export function pushActivity<T>(list: T[], entry: T, limit = 8): T[] {
  return [entry, ...list].slice(0, limit);
}

export function formatTime(at: number): string {
  return new Date(at).toLocaleTimeString();
}

// A fresh trust list, with the card of the workspace whose change is being saved kept as the user
// set it (the save's answer replaces it).
export function mergeTrustList(
  fresh: WorkspaceTrustView[],
  current: WorkspaceTrustView[],
  savingId: string | null,
): WorkspaceTrustView[] {
  const saving = savingId === null ? undefined : current.find((w) => w.workspace_id === savingId);
  return saving ? fresh.map((w) => (w.workspace_id === saving.workspace_id ? saving : w)) : fresh;
}
