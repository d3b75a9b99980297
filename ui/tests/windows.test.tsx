// The idle alert, pending-uploads and permissions views, and the choice of view by path.

import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeCore } from "../src/dev/fakeCore";
import { App } from "../src/views/App";
import { IdleView } from "../src/views/IdleView";
import { PermissionsView, PERMISSIONS_POLL_MS } from "../src/views/PermissionsView";
import { QuitView } from "../src/views/QuitView";
import { button, click, mount, settle, setup, text, unmount, user } from "./helpers";

let core: FakeCore;
let root: HTMLElement;

beforeEach(() => {
  ({ core, root } = setup());
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(async () => {
  await unmount(root);
  vi.useRealTimers();
});

describe("idle alert", () => {
  beforeEach(() => {
    core.on("check_auth", () => user()).on("process_idle_choice", () => null);
  });

  it("waits, then shows the minutes and the project when the gap ends", async () => {
    core.on("get_idle_time", () => null);
    await mount(<IdleView />, root);
    expect(root.textContent).toBe("Waiting for idle status...");
    await act(() => core.emit("idle_ended", 359));
    expect(text(root, ".idle-minutes")).toBe("5 minutes");
    expect(text(root, ".idle-project")).toBe("Project: Beta");
  });

  it.each([
    { option: "No, discard idle time", press: "Stop timer", keep: false, resume: false },
    { option: "No, discard idle time", press: "Resume timer", keep: false, resume: true },
    { option: "Yes, keep idle time", press: "Stop timer", keep: true, resume: false },
    { option: "Yes, keep idle time", press: "Resume timer", keep: true, resume: true },
  ])("'$option' then '$press'", async ({ option, press, keep, resume }) => {
    core.on("get_idle_time", () => 3600);
    await mount(<IdleView />, root);
    expect(text(root, ".idle-minutes")).toBe("60 minutes");
    const radio = [...root.querySelectorAll("label")].find((l) => l.textContent === option)!;
    await act(() => radio.querySelector("input")!.click());
    await click(button(root, press));
    expect(core.callsOf("process_idle_choice")).toEqual([{ idleTime: 3600, keep, resume }]);
  });

  it("disables both answers while one is in flight, and allows another after a failure", async () => {
    core.on("get_idle_time", () => 300).hold("process_idle_choice");
    await mount(<IdleView />, root);
    await act(() => {
      button(root, "Resume timer").click();
      button(root, "Stop timer").click();
    });
    await settle();
    expect([button(root, "Stop timer").disabled, button(root, "Resume timer").disabled]).toEqual([
      true,
      true,
    ]);
    core.pending("process_idle_choice")[0].reject("database is locked");
    await settle();
    expect(core.callsOf("process_idle_choice")).toHaveLength(1);
    expect(button(root, "Resume timer").disabled).toBe(false);
    expect(text(root, ".idle-minutes")).toBe("5 minutes");
  });

  it("reads the idle time again on focus; a null answer keeps the minutes", async () => {
    let idle: number | null = 600;
    core.on("get_idle_time", () => idle);
    await mount(<IdleView />, root);
    idle = 900;
    await act(() => core.emit("window-focus", true));
    await settle();
    expect(text(root, ".idle-minutes")).toBe("15 minutes");
    idle = null;
    await act(() => core.emit("app-focus", "main"));
    await settle();
    expect(text(root, ".idle-minutes")).toBe("15 minutes");
    expect(core.callsOf("get_idle_time")).toHaveLength(3);
  });

  it("names the project the gap belongs to, read again with each gap", async () => {
    let gap = { id: "p1", name: "Alpha" };
    core.on("get_idle_time", () => null).on("get_idle_project", () => gap);
    await mount(<IdleView />, root);
    await act(() => core.emit("idle_ended", 300));
    await settle();
    // Not the current project (Beta) the document saw at load.
    expect(text(root, ".idle-project")).toBe("Project: Alpha");
    gap = { id: "p3", name: "Gamma" };
    await act(() => core.emit("idle_ended", 420));
    await settle();
    expect(text(root, ".idle-project")).toBe("Project: Gamma");
  });

  it("shows '-' without a signed-in user", async () => {
    core.on("get_idle_time", () => 60).on("check_auth", () => null);
    await mount(<IdleView />, root);
    expect(text(root, ".idle-project")).toBe("Project: -");
  });

  it("does nothing while the idle time is unknown", async () => {
    core.on("get_idle_time", () => null);
    await mount(<IdleView />, root);
    expect(root.querySelectorAll("button")).toHaveLength(0);
  });
});

describe("pending uploads", () => {
  it("asks for the upload once and shows that it is uploading", async () => {
    core.hold("upload_and_quit");
    await mount(<QuitView />, root);
    expect(text(root, ".quit-text")).toBe(
      "You have screenshots waiting to be uploaded. We will upload them before quitting.",
    );
    const upload = button(root, "Upload & Quit");
    await act(() => {
      upload.click();
      upload.click();
    });
    await settle();
    expect(upload.disabled).toBe(true);
    expect(upload.textContent).toContain("Uploading...");
    core.pending("upload_and_quit")[0].resolve(null);
    await settle();
    await click(upload);
    expect(core.callsOf("upload_and_quit")).toHaveLength(1);
    expect(upload.disabled).toBe(true);
  });

  it("shows the upload's progress", async () => {
    core.hold("upload_and_quit");
    await mount(<QuitView />, root);
    await click(button(root, "Upload & Quit"));
    expect(text(root, ".quit-progress")).toBe("Uploading...");
    await act(() => core.emit("upload-progress", { done: 3, total: 12 }));
    expect(text(root, ".quit-progress")).toBe("Uploaded 3 of 12 screenshots");
    expect(root.querySelector<HTMLElement>(".quit-progress-bar > div")!.style.width).toBe("25%");
  });

  it.each([
    {
      report: { remaining: 4, timedOut: false },
      says: "The upload could not finish: the service cannot be reached or refused them. 4 screenshots are still waiting.",
    },
    {
      report: { remaining: 1, timedOut: true },
      says: "The upload did not finish in time. 1 screenshot is still waiting.",
    },
  ])(
    "when the upload cannot deliver ($report.remaining left) it says so and offers both ways",
    async ({ report, says }) => {
      core.on("upload_and_quit", () => null).on("force_quit", () => null);
      await mount(<QuitView />, root);
      await click(button(root, "Upload & Quit"));
      await act(() => core.emit("upload-unfinished", report));
      expect(text(root, ".quit-problem")).toBe(
        `${says} If you quit now, they stay on this computer and upload at the next start.`,
      );
      await click(button(root, "Try again"));
      expect(core.callsOf("upload_and_quit")).toHaveLength(2);
      expect(text(root, ".quit-progress")).toBe("Uploading...");
      await act(() => core.emit("upload-unfinished", report));
      await click(button(root, "Quit anyway"));
      expect(core.callsOf("force_quit")).toEqual([{}]);
    },
  );

  it("Cancel hides the window", async () => {
    core.on("window:hide", () => null);
    await mount(<QuitView />, root);
    await click(button(root, "Cancel"));
    expect(core.callsOf("window:hide")).toEqual([{}]);
  });
});

describe("permissions view", () => {
  it("shows each row's state, the reason when given, and opens the settings", async () => {
    core
      .on("check_permissions", () => ({
        accessibility: true,
        screenRecording: false,
        reason: "Screen capture is not available in a Wayland session.",
      }))
      .on("open_permissions_settings", () => null)
      .on("can_request_permissions", () => true);
    const granted = vi.fn();
    await mount(<PermissionsView onGranted={granted} onDismiss={() => undefined} />, root);
    const rows = [...root.querySelectorAll(".permission-row")];
    expect(rows.map((r) => r.classList.contains("granted"))).toEqual([true, false]);
    expect(text(rows[0], ".permission-active")).toBe("Active");
    expect(text(root, ".permissions-reason")).toBe(
      "Screen capture is not available in a Wayland session.",
    );
    await click(button(root, "Enable"));
    expect(core.callsOf("open_permissions_settings")).toEqual([{ typeName: "screenRecording" }]);
    expect(granted).not.toHaveBeenCalled();
  });

  it("with details, each missing row says why and offers its command to copy", async () => {
    const command = "sudo usermod -aG input $USER";
    core.on("check_permissions", () => ({
      accessibility: false,
      screenRecording: true,
      reason: "Only members of the input group may read the devices.",
      details: {
        accessibility: {
          backend: "evdev",
          reason: "Only members of the input group may read the devices.",
          command,
        },
        screenRecording: { backend: "wlr-screencopy" },
      },
    }));
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await mount(<PermissionsView onGranted={() => undefined} onDismiss={() => undefined} />, root);
    expect(root.querySelector(".permissions-reason")).toBeNull();
    const rows = [...root.querySelectorAll(".permission-row")];
    expect(text(rows[0], ".permission-why")).toBe(
      "Only members of the input group may read the devices.",
    );
    expect(text(rows[0], ".permission-command code")).toBe(command);
    expect(rows[1].querySelector(".permission-why")).toBeNull();
    expect(rows[1].querySelector(".permission-command")).toBeNull();
    await click(button(root, "Copy"));
    expect(writeText).toHaveBeenCalledWith(command);
    expect(text(rows[0], ".permission-copy")).toBe("Copied");
  });

  it("with details, Enable only on the rows whose backend shows the desktop's question", async () => {
    const command = "/usr/bin/kelvora --install-gnome-extension";
    core
      .on("check_permissions", () => ({
        accessibility: false,
        screenRecording: false,
        details: {
          accessibility: {
            backend: "evdev",
            reason: "GNOME Shell tells other programs the front window only through an extension.",
            command,
            prompts: false,
          },
          screenRecording: {
            backend: "portal-screenshot",
            reason: "GNOME asks once whether this program may take screenshots.",
            prompts: true,
          },
        },
      }))
      .on("can_request_permissions", () => true)
      .on("open_permissions_settings", () => null);
    await mount(<PermissionsView onGranted={() => undefined} onDismiss={() => undefined} />, root);
    const rows = [...root.querySelectorAll(".permission-row")];
    expect(rows[0].querySelector(".permission-enable")).toBeNull();
    expect(text(rows[0], ".permission-command code")).toBe(command);
    expect(rows[1].querySelector(".permission-enable")).not.toBeNull();
    await click(button(root, "Enable"));
    expect(core.callsOf("open_permissions_settings")).toEqual([{ typeName: "screenRecording" }]);
  });

  it("shows no reason box without one", async () => {
    core.on("check_permissions", () => ({ accessibility: false, screenRecording: false }));
    core.on("can_request_permissions", () => true);
    await mount(<PermissionsView onGranted={() => undefined} onDismiss={() => undefined} />, root);
    expect(root.querySelector(".permissions-reason")).toBeNull();
    expect(root.querySelectorAll(".permission-enable")).toHaveLength(2);
  });

  it("checks every 1500 ms, survives a failed check, and reports both granted", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const answers: Array<unknown> = [
      { accessibility: false, screenRecording: false },
      "failed",
      { accessibility: true, screenRecording: true },
    ];
    core.on("check_permissions", () => {
      const a = answers.shift();
      if (a === "failed") throw "portal not reachable";
      return a;
    });
    const granted = vi.fn();
    await mount(<PermissionsView onGranted={granted} onDismiss={() => undefined} />, root);
    await act(() => {
      vi.advanceTimersByTime(PERMISSIONS_POLL_MS);
    });
    await settle();
    expect(granted).not.toHaveBeenCalled();
    await act(() => {
      vi.advanceTimersByTime(PERMISSIONS_POLL_MS);
    });
    await settle();
    expect(granted).toHaveBeenCalledTimes(1);
    expect(core.callsOf("check_permissions")).toHaveLength(3);
  });
});

describe("view by path", () => {
  it.each([
    ["/quit", ".quit"],
    ["/idle", ".idle-waiting"],
    ["/", ".loading"],
  ])("%s", async (path, selector) => {
    core.on("get_idle_time", () => null).on("check_auth", () => new Promise(() => undefined));
    await mount(<App path={path} />, root);
    expect(root.querySelector(selector)).not.toBeNull();
    expect(text(root, ".version-label")).toBe("Version: v3.5.12");
  });

  it("an unknown path shows only the version label", async () => {
    await mount(<App path="/settings" />, root);
    expect(root.textContent).toBe("Version: v3.5.12");
  });

  it("a failed version request shows no label", async () => {
    core.on("app:version", () => {
      throw "not available";
    });
    await mount(<App path="/other" />, root);
    expect(root.textContent).toBe("");
  });
});
