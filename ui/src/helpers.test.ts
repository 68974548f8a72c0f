import { describe, expect, it } from "vitest";
import {
  connectionWords,
  diffLines,
  errorText,
  firstPollDelay,
  grantScopeLabel,
  initialTheme,
  nextPollDelay,
  normalizeWorkerUrl,
  platformWords,
  pushActivity,
  riskLabel,
  rootsMetric,
  shortenPath,
  signInFailureText,
  splitLastComponent,
  statusSentence,
  toggleTheme,
  securityMetric,
  commandFooter,
  connectingSentence,
  mergeTrustList,
} from "./helpers";
import { PERMISSION_GROUPS, initialPolicyTable } from "./texts";
import { nextPreviewRoot } from "./preview";

describe("normalizeWorkerUrl", () => {
  it.each([
    ["  https://worker.example.dev/api///  ", "https://worker.example.dev/api"],
    ["http://localhost:8788/", "http://localhost:8788"],
    ["HTTPS://Worker.Example.DEV:443/x/?q=1#f", "https://worker.example.dev/x"],
    ["https://user:pw@worker.example.dev/base/", "https://worker.example.dev/base"],
    ["http://127.0.0.1:80", "http://127.0.0.1"],
  ])("%j becomes %j", (field, expected) => {
    expect(normalizeWorkerUrl(field)).toBe(expected);
  });

  it.each([
    ["   ", "Worker URL is required"],
    [" /// ", "Worker URL is required"],
    ["ftp://worker.example.dev", "Worker URL must use http or https"],
    ["localhost:8788", "Worker URL must use http or https"],
  ])("%j is refused with %j", (field, message) => {
    expect(() => normalizeWorkerUrl(field)).toThrowError(new Error(message));
  });

  it("shows a page error with its type and a command error unchanged", () => {
    let caught: unknown;
    try {
      normalizeWorkerUrl("ftp://x");
    } catch (e) {
      caught = e;
    }
    expect(errorText(caught)).toBe("Error: Worker URL must use http or https");
    expect(errorText("Sign in with GitHub before connecting")).toBe("Sign in with GitHub before connecting");
    try {
      normalizeWorkerUrl("not a url");
    } catch (e) {
      caught = e;
    }
    expect(errorText(caught)).toMatch(/^TypeError: /);
  });
});

describe("shortenPath", () => {
  it("keeps 44 characters and cuts 45 to 16 + … + 24", () => {
    const p44 = "/" + "a".repeat(43);
    expect(shortenPath(p44)).toBe(p44);
    const long = "0123456789abcdef" + "-".repeat(5) + "ABCDEFGHIJKLMNOPQRSTUVWX";
    expect(long.length).toBe(45);
    expect(shortenPath(long)).toBe("0123456789abcdef…ABCDEFGHIJKLMNOPQRSTUVWX");
  });

  it("counts characters, not UTF-16 units", () => {
    const emoji = "😀".repeat(44);
    expect(shortenPath(emoji)).toBe(emoji);
    expect(shortenPath("😀".repeat(45))).toBe("😀".repeat(16) + "…" + "😀".repeat(24));
  });

  const longName = "a-folder-name-longer-than-the-kept-end";
  it.each([
    ["a long last name stays whole", `/home/octo/src/projects/${longName}`, `/home/octo/src/p…${longName}`],
    ["with its trailing slash", `/home/octo/src/projects/${longName}/`, `/home/octo/src/p…${longName}/`],
    ["too near the front to keep", `/home/${longName}-and-more`, "/home/a-folder-n…an-the-kept-end-and-more"],
  ])("%s", (_, path, shown) => {
    expect(shortenPath(path)).toBe(shown);
  });
});

describe("splitLastComponent", () => {
  it.each([
    ["/home/octo/src/app", ["/home/octo/src/", "app"]],
    ["Folder: /home/octo/src/a…er-name/with/more/levels", ["Folder: /home/octo/src/a…er-name/with/more/", "levels"]],
    ["/home/octo/src/app/", ["/home/octo/src/", "app/"]],
    ["Device", ["", "Device"]],
    ["/", ["", "/"]],
  ])("%s", (text, parts) => {
    expect(splitLastComponent(text)).toEqual(parts);
  });
});

describe("grantScopeLabel", () => {
  const long = "/Users/demo/Developer/projects/vorlanthe/src/deep/file.ts";
  it.each([
    [{ type: "device" }, "Device"],
    [{ type: "filesystem_root", path: "/Users/demo" }, "Root: /Users/demo"],
    [{ type: "directory", path: "/tmp/x" }, "Folder: /tmp/x"],
    [{ type: "exact_path", path: long }, `File: ${shortenPath(long)}`],
    [{ type: "something_new", path: "/x" }, "Unknown"],
  ])("%j → %j", (scope, label) => {
    expect(grantScopeLabel(scope)).toBe(label);
  });
});

describe("sign-in polling", () => {
  it("waits at least 5 seconds before the first poll", () => {
    expect(firstPollDelay(2)).toBe(5000);
    expect(firstPollDelay(8)).toBe(8000);
  });

  it.each([
    [5000, { status: "slow_down" }, 10000],
    [10000, { status: "slow_down", interval: null }, 15000],
    [5000, { status: "slow_down", interval: 7 }, 7000],
    [5000, { status: "authorization_pending" }, 5000],
    [5000, { status: "Authorized" }, 5000],
    [5000, { status: "authorized", login: "octo" }, "stop"],
    [5000, { status: "failed" }, "stop"],
  ] as const)("from %d after %j next is %j", (current, result, next) => {
    expect(nextPollDelay(current, result)).toBe(next);
  });

  it.each([
    [{ status: "failed", description: "Denied by user", error: "access_denied" }, "Denied by user"],
    [{ status: "failed", error: "expired_token" }, "expired_token"],
    [{ status: "failed" }, "GitHub sign-in failed"],
  ])("failure %j reads %j", (result, text) => {
    expect(signInFailureText(result)).toBe(text);
  });
});

describe("page words", () => {
  it("reads unknown connection states as disconnected", () => {
    expect(connectionWords("error")).toEqual({ chip: "Fault", title: "Connection error", button: "Connect to Bridge" });
    expect(connectionWords("weird").chip).toBe("Idle");
  });

  it("writes the connected sentence with the device label", () => {
    expect(statusSentence("connected", true, "octo", "This Mac", "")).toBe("@octo · This Mac is active on the MCP bridge.");
    expect(statusSentence("connected", false, null, "x", "")).toBe("Connected to bridge. Waiting for MCP requests.");
    expect(statusSentence("bogus", false, null, "x", "")).toBe(
      "Sign in with GitHub and select an allowed folder to enable the MCP bridge.",
    );
  });

  it("says connecting over what the Worker URL names", () => {
    expect(statusSentence("connecting", true, "octo", "x", "http://127.0.0.1:8788")).toBe(
      connectingSentence("http://127.0.0.1:8788"),
    );
  });

  it("uses the singular for exactly one root", () => {
    expect([0, 1, 2].map(rootsMetric)).toEqual(["0 Roots", "1 Root", "2 Roots"]);
  });

  it("names the computer after the platform of the user agent", () => {
    const mac = platformWords("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15");
    const linux = platformWords("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
    expect(mac).toEqual({
      thisDevice: "This Mac",
      keychainLine: "Token in macOS Keychain",
      deviceNamePlaceholder: "e.g. MacBook Pro M3",
    });
    expect(linux).toEqual({
      thisDevice: "This computer",
      keychainLine: "Token in system keyring",
      deviceNamePlaceholder: "e.g. ThinkPad X1",
    });
  });

  it("upper-cases the risk level and defaults to medium", () => {
    expect([riskLabel(null), riskLabel(""), riskLabel("high")]).toEqual(["MEDIUM RISK", "MEDIUM RISK", "HIGH RISK"]);
  });
});

describe("diff lines", () => {
  it("marks header lines by their first character", () => {
    expect(diffLines("+++ b/x\n--- a/x\n@@ -1 +1 @@\n-old\n+new\n same").map((l) => l.kind)).toEqual([
      "added",
      "removed",
      "context",
      "removed",
      "added",
      "context",
    ]);
  });
});

describe("theme", () => {
  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    [null, true, "dark"],
    [null, false, "light"],
    ["", true, "dark"],
    ["sepia", true, "sepia"],
  ] as const)("stored %j, system dark %j → %j", (stored, dark, theme) => {
    expect(initialTheme(stored, dark)).toBe(theme);
  });

  it("toggles dark to light and anything else to dark", () => {
    expect([toggleTheme("dark"), toggleTheme("light"), toggleTheme("sepia")]).toEqual(["light", "dark", "dark"]);
  });
});

describe("activity and tables", () => {
  it("keeps the eight newest entries", () => {
    let list: number[] = [];
    for (let i = 1; i <= 9; i++) list = pushActivity(list, i);
    expect(list).toEqual([9, 8, 7, 6, 5, 4, 3, 2]);
  });

  it("starts with 37 policies and lists 32 capabilities in six groups", () => {
    const table = initialPolicyTable();
    expect(Object.keys(table)).toHaveLength(37);
    expect(Object.values(table).filter((p) => p === "ask")).toHaveLength(10);
    expect(PERMISSION_GROUPS.map((g) => g.rows.length)).toEqual([5, 4, 1, 3, 12, 7]);
    const capabilities = PERMISSION_GROUPS.flatMap((g) => g.rows.map((r) => r.capability));
    expect(new Set(capabilities).size).toBe(32);
  });

  it("picks the next demo root, then numbered ones", () => {
    expect(nextPreviewRoot([])).toBe("/Users/demo/Developer/experiments/vorlanthe");
    const all = ["/Users/demo/Developer/experiments/vorlanthe", "/Users/demo/Projects/ai-agents", "/Users/demo/Documents/workspace-vault"];
    expect(nextPreviewRoot(all.slice(0, 1))).toBe("/Users/demo/Projects/ai-agents");
    expect(nextPreviewRoot([...all, "/a", "/b"])).toBe("/Users/demo/Projects/folder-6");
  });
});

// The five capabilities through which files can change, each at one policy; the rest as given.
const changes = (policy: string, rest: Record<string, string> = {}) => ({
  create_directory: policy,
  create_file: policy,
  patch_file: policy,
  write_file: policy,
  run_command: policy,
  ...rest,
});

describe("texts derived from the policies", () => {
  it.each([
    ["every change capability denied", changes("deny"), "Read-only"],
    ["every change capability denied, reads allowed", changes("deny", { read_file: "allow" }), "Read-only"],
    ["file changes denied, commands asked", changes("deny", { run_command: "ask" }), "Ask to write"],
    ["file changes denied, commands allowed", changes("deny", { run_command: "allow" }), "Read-write"],
    ["the defaults: every one asked", changes("ask"), "Ask to write"],
    ["one write allowed", changes("ask", { write_file: "allow" }), "Read-write"],
    ["a missing policy is the default ask", { create_directory: "deny" }, "Ask to write"],
    ["an empty policy is the default ask", changes("deny", { patch_file: "" }), "Ask to write"],
  ])("Security metric: %s", (_what, permissions, metric) => {
    expect(securityMetric(permissions)).toBe(metric);
  });

  it.each([
    ["deny", "Shell disabled · 1 MB max"],
    ["ask", "Shell on approval · 1 MB max"],
    ["allow", "Shell enabled · 1 MB max"],
    ["", "Shell on approval · 1 MB max"],
  ])("footer with run_command %s", (policy, footer) => {
    expect(commandFooter({ run_command: policy })).toBe(footer);
  });

  it("keeps the footer when run_command has no policy at all (the default ask)", () => {
    expect(commandFooter({})).toBe("Shell on approval · 1 MB max");
  });
});

describe("connecting sentence from the Worker URL", () => {
  it.each([
    ["https://vorlanthe-worker.example.workers.dev", "Opening an outbound TLS tunnel to the Cloudflare Worker control plane."],
    ["https://workers.dev", "Opening an outbound TLS tunnel to the Cloudflare Worker control plane."],
    ["https://worker.example.dev/base", "Opening an outbound TLS tunnel to the Worker control plane at worker.example.dev."],
    // A name that only looks like the domain is not on it.
    ["https://evilworkers.dev", "Opening an outbound TLS tunnel to the Worker control plane at evilworkers.dev."],
    ["https://workers.dev.example.com", "Opening an outbound TLS tunnel to the Worker control plane at workers.dev.example.com."],
    ["http://127.0.0.1:8788", "Opening an outbound unencrypted link to the Worker control plane at 127.0.0.1."],
    ["http://x.workers.dev", "Opening an outbound unencrypted link to the Worker control plane at x.workers.dev."],
    ["http://[::1]:8788", "Opening an outbound unencrypted link to the Worker control plane at [::1]."],
    ["not a url", "Opening an outbound connection to the Worker control plane."],
    ["ftp://files.example.dev", "Opening an outbound connection to the Worker control plane."],
  ])("%s", (url, sentence) => {
    expect(connectingSentence(url)).toBe(sentence);
  });
});

describe("mergeTrustList", () => {
  const view = (id: string, mode: string) => ({
    workspace_id: id,
    workspace_name: id,
    canonical_root: `/src/${id}`,
    mode,
    sandbox_scope: "workspace",
    credential_policy: "local_broker",
  });

  it("takes the fresh list, keeping the card being saved as the user set it", () => {
    const current = [view("a", "full_access")];
    const fresh = [view("a", "guarded"), view("b", "guarded")];
    expect(mergeTrustList(fresh, current, "a")).toEqual([view("a", "full_access"), view("b", "guarded")]);
    expect(mergeTrustList(fresh, current, null)).toEqual(fresh);
    expect(mergeTrustList(fresh, current, "gone")).toEqual(fresh);
  });
});
