// The keyboard over dialogs and overlays, the permissions view's way out, and rows that stay put
// under the pointer.

import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shownProjects } from "../src/format";
import { createMainStore, type MainStore } from "../src/mainStore";
import { BreakDialog } from "../src/views/BreakDialog";
import { KEEPS_RUNNING_TEXT, MainWindow } from "../src/views/MainWindow";
import { PermissionsView } from "../src/views/PermissionsView";
import {
  button,
  click,
  fakeService,
  mount,
  project,
  settle,
  setup,
  text,
  unmount,
  user,
} from "./helpers";
import type { FakeCore } from "../src/dev/fakeCore";

const POLICIES = "GET /v1/desktop/projects/prj-1/work-break-policy";
const PROJECTS = "GET /v1/desktop/projects?projectType=kelvora";
const coffee = { id: "pol-coffee", name: "Coffee", duration: 15, paid: true };

let core: FakeCore;
let root: HTMLElement;

beforeEach(() => {
  ({ core, root } = setup());
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(async () => {
  await unmount(root);
});

function press(target: EventTarget, key: string, shiftKey = false): KeyboardEvent {
  const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

/** A break dialog over a page with one control behind it, opened from that control. */
async function openBreakDialog(onClose = vi.fn()) {
  fakeService({ [POLICIES]: () => ({ status: 200, body: [coffee] }) });
  core.on("get_break_usage", () => []);
  const behind = document.createElement("button");
  behind.textContent = "Stop";
  const pressedBehind = vi.fn();
  behind.addEventListener("keydown", pressedBehind);
  document.body.prepend(behind);
  behind.focus();
  await mount(
    <BreakDialog projectId="prj-1" onClose={onClose} onStarted={() => undefined} />,
    root,
  );
  return { behind, pressedBehind, onClose };
}

describe("dialogs hold the keyboard", () => {
  it("the focus moves into the break dialog, Tab cycles inside it, Escape closes it", async () => {
    const { onClose } = await openBreakDialog();
    const select = root.querySelector("select")!;
    const cancel = button(root, "Cancel");
    const startBreak = button(root, "Start Break");
    expect(document.activeElement).toBe(select);

    // Tab from the last control comes back to the first, Shift+Tab from the first goes to the last.
    startBreak.focus();
    expect(press(startBreak, "Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(select);
    expect(press(select, "Tab", true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(startBreak);
    // Between the first and the last the browser moves on its own.
    cancel.focus();
    expect(press(cancel, "Tab").defaultPrevented).toBe(false);

    press(select, "Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("no key reaches a control behind the dialog; the focus returns to it when the dialog closes", async () => {
    const { behind, pressedBehind } = await openBreakDialog();
    behind.focus(); // the focus cannot stay behind: it is taken back into the dialog
    expect(document.activeElement).toBe(root.querySelector("select"));
    const enter = press(behind, "Enter");
    expect(enter.defaultPrevented).toBe(true);
    expect(pressedBehind).not.toHaveBeenCalled();
    await unmount(root);
    expect(document.activeElement).toBe(behind);
    press(behind, "Enter");
    expect(pressedBehind).toHaveBeenCalledTimes(1);
    behind.remove();
  });

  it("while loading the card holds the focus, and hands it to the form when it appears", async () => {
    core.hold("get_break_usage");
    fakeService({ [POLICIES]: () => ({ status: 200, body: [coffee] }) });
    await mount(
      <BreakDialog projectId="prj-1" onClose={() => undefined} onStarted={() => undefined} />,
      root,
    );
    expect(document.activeElement).toBe(root.querySelector(".break-card"));
    expect(press(document.activeElement!, "Tab").defaultPrevented).toBe(true);
    core.pending("get_break_usage")[0].resolve([]);
    await settle();
    expect(document.activeElement).toBe(root.querySelector("select"));
  });
});

describe("the permissions view can always be left", () => {
  beforeEach(() => {
    core
      .on("check_permissions", () => ({ accessibility: false, screenRecording: false }))
      .on("open_permissions_settings", () => null);
  });

  it.each([
    [true, 2],
    [false, 0],
  ])("with requesting possible %s it shows %i Enable buttons", async (requestable, count) => {
    core.on("can_request_permissions", () => requestable);
    await mount(<PermissionsView onGranted={() => undefined} onDismiss={() => undefined} />, root);
    expect(root.querySelectorAll(".permission-enable")).toHaveLength(count);
  });

  it("'Not now' and Escape dismiss it", async () => {
    core.on("can_request_permissions", () => false);
    const dismiss = vi.fn();
    await mount(<PermissionsView onGranted={() => undefined} onDismiss={dismiss} />, root);
    expect(document.activeElement).toBe(button(root, "Not now"));
    await click(button(root, "Not now"));
    press(document.activeElement ?? document.body, "Escape");
    expect(dismiss).toHaveBeenCalledTimes(2);
  });
});

describe("in the main window", () => {
  let store: MainStore;

  beforeEach(async () => {
    fakeService({ [PROJECTS]: () => ({ status: 200, body: { results: user().projects } }) });
    core
      .on("check_auth", () => user())
      .on("get_timer_status", () => false)
      .on("login", () => null)
      .on("set_current_project", () => null)
      .on("get_project_today_total", () => "00:00:00")
      .on("can_request_permissions", () => false)
      .on("check_permissions", () => ({ accessibility: false, screenRecording: true }));
    store = createMainStore();
    await mount(<MainWindow store={store} />, root);
  });

  it("a dismissed permissions view stays away for the session, and the view behind is usable", async () => {
    expect(root.querySelector(".permissions-card")).not.toBeNull();
    await click(button(root, "Not now"));
    expect(root.querySelector(".permissions-card")).toBeNull();
    await store.permissionsCheck();
    await click(root.querySelectorAll<HTMLButtonElement>(".project-row")[1]);
    await settle();
    expect(root.querySelector(".permissions-card")).toBeNull();
    expect(button(root, "Start timer").disabled).toBe(true);
    expect(button(root, "Logout").disabled).toBe(false);
  });

  it("rows do not move under the pointer; they re-sort when it leaves the list", async () => {
    await click(button(root, "Not now"));
    const list = root.querySelector(".project-rows")!;
    const names = () => [...root.querySelectorAll(".project-name")].map((n) => n.textContent);
    expect(names()).toEqual(["Beta", "Alpha", "Gamma"]);
    await act(() => {
      list.dispatchEvent(new MouseEvent("mouseenter"));
    });
    // The third row is Gamma; a quick second click on the same spot picks Gamma again.
    await click(root.querySelectorAll<HTMLButtonElement>(".project-row")[2]);
    expect(names()).toEqual(["Beta", "Alpha", "Gamma"]);
    expect(text(root, ".project-row.current .project-name")).toBe("Gamma");
    await click(root.querySelectorAll<HTMLButtonElement>(".project-row")[2]);
    expect(core.callsOf("set_current_project")).toEqual([{ projectId: "p3" }, { projectId: "p3" }]);
    await act(() => {
      list.dispatchEvent(new MouseEvent("mouseleave"));
    });
    expect(names()).toEqual(["Gamma", "Alpha", "Beta"]);
  });

  it("says that the app keeps running when the shell minimised the window for want of a tray", async () => {
    expect(root.querySelector(".keeps-running")).toBeNull();
    await act(() => core.emit("keeps-running"));
    expect(text(root, ".keeps-running span")).toBe(KEEPS_RUNNING_TEXT);
    await click(button(root, "Close notice"));
    expect(root.querySelector(".keeps-running")).toBeNull();
  });

  it("long names carry their full text as a tooltip in the list and the heading", async () => {
    const long = "A project with a name far too long for the column it is shown in";
    store.user.value = { ...store.user.value!, projects: [project("p2", long)] };
    await settle();
    expect(root.querySelector(".project-row")!.getAttribute("title")).toBe(long);
    expect(root.querySelector(".timer-heading")!.getAttribute("title")).toBe(long);
  });
});

describe("shownProjects", () => {
  const projects = [project("a", "A"), project("b", "B"), project("c", "C")];
  it.each([
    ["free: the current first", null, "c", ["c", "a", "b"]],
    ["held: the order when the pointer came", ["a", "b", "c"], "c", ["a", "b", "c"]],
    ["held, a project gone", ["a", "x", "c"], "c", ["a", "c", "b"]],
    ["held, a new project follows", ["b", "a"], "c", ["b", "a", "c"]],
  ] as const)("%s", (_, held, current, ids) => {
    expect(shownProjects(projects, current, "", held ? [...held] : null).map((p) => p.id)).toEqual(
      ids,
    );
  });
});
