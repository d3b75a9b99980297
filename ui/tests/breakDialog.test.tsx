import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeCore } from "../src/dev/fakeCore";
import { BreakDialog } from "../src/views/BreakDialog";
import { button, click, fakeService, mount, settle, setup, text, unmount } from "./helpers";

const POLICIES = "GET /v1/desktop/projects/prj-1/work-break-policy";
const coffee = { id: "pol-coffee", name: "Coffee", duration: 15, paid: true };
const lunch = { id: "pol-lunch", name: "Lunch", duration: 30, paid: false };

let core: FakeCore & { token: string };
let root: HTMLElement;
let closed: number;
let started: number;

/** Opens the dialog; `used`: the policies taken today (each for 4 minutes), or the core's refusal. */
async function open(answer: { status: number; body?: unknown }, used: string[] | string = []) {
  const service = fakeService({ [POLICIES]: () => answer });
  core.on("get_break_usage", () => {
    if (typeof used === "string") throw used;
    return used.map((policyId) => ({ policyId, seconds: 240 }));
  });
  await mount(
    <BreakDialog projectId="prj-1" onClose={() => closed++} onStarted={() => started++} />,
    root,
  );
  return service;
}

beforeEach(() => {
  ({ core, root } = setup());
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  core.on("start_break", () => null);
  closed = 0;
  started = 0;
});

afterEach(async () => {
  await unmount(root);
});

describe("break dialog", () => {
  it("shows the spinner while loading; the request goes through the core with its token", async () => {
    core.hold("get_break_usage");
    core.token = "renewed-by-the-core";
    const service = await open({ status: 200, body: [coffee] });
    expect(text(root, ".break-loading")).toContain("Loading policies...");
    expect(core.callsOf("service_get")).toEqual([
      { path: "/desktop/projects/prj-1/work-break-policy" },
    ]);
    expect(service.calls[0].headers).toEqual({
      Authorization: "Bearer renewed-by-the-core",
      "x-app-source": "desktop",
    });
  });

  it.each([
    {
      name: "one of two used",
      body: [coffee, lunch],
      used: ["pol-coffee"],
      options: ["Coffee (15m, Paid) - used, 4 min", "Lunch (30m, Unpaid)"],
      shown: "",
    },
    {
      name: "none used",
      body: [coffee, lunch],
      used: [],
      options: ["Coffee (15m, Paid)", "Lunch (30m, Unpaid)"],
      shown: "",
    },
    {
      name: "all used",
      body: [coffee],
      used: ["pol-coffee"],
      options: [],
      shown: "No break policies available for this project.",
    },
    {
      name: "an empty answer",
      body: undefined,
      used: [],
      options: [],
      shown: "No break policies available for this project.",
    },
  ])("$name", async ({ body, used, options, shown }) => {
    await open({ status: 200, body }, used);
    const select = root.querySelector<HTMLSelectElement>("select");
    expect([...(select?.options ?? [])].map((o) => o.textContent)).toEqual(options);
    // Used policies stay listed, but cannot be chosen.
    expect([...(select?.options ?? [])].map((o) => o.disabled)).toEqual(
      options.map((o) => o.includes("used")),
    );
    if (select) expect(select.value).toBe(body![used.length === 0 ? 0 : 1].id);
    expect(root.querySelectorAll(".break-used li")).toHaveLength(used.length);
    if (shown) {
      expect(text(root, ".break-message p")).toBe(shown);
      await click(button(root, "Close"));
      expect(closed).toBe(1);
    }
  });

  it.each([
    [
      "a refused policy request",
      { status: 404 },
      [] as string[] | string,
      "The service does not know this request (404)",
    ],
    ["an unavailable service", { status: 503 }, [], "The service is unavailable (503)"],
    [
      "a failed used-ids call",
      { status: 200, body: [coffee] },
      "database is locked",
      "database is locked",
    ],
  ])("%s shows the load error with its reason", async (_, answer, used, reason) => {
    await open(answer, used);
    expect(text(root, ".break-error")).toBe("Failed to load break policies");
    expect(text(root, ".break-error-detail")).toBe(reason);
    await click(button(root, "Dismiss"));
    expect(closed).toBe(1);
  });

  it("starts the selected policy once, however often it is pressed", async () => {
    core.hold("start_break");
    await open({ status: 200, body: [coffee, lunch] });
    const select = root.querySelector<HTMLSelectElement>("select")!;
    await act(() => {
      select.value = "pol-lunch";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const start = button(root, "Start Break");
    await act(() => {
      start.click();
      start.click();
    });
    await settle();
    expect(button(root, "Starting...").disabled).toBe(true);
    await click(button(root, "Starting..."));
    expect(core.callsOf("start_break")).toEqual([
      { policyId: "pol-lunch", durationMinutes: 30, targetName: "Lunch" },
    ]);
    core.pending("start_break")[0].resolve(null);
    await settle();
    expect([started, closed]).toEqual([1, 1]);
  });

  it("a refused start shows its error in place of the form", async () => {
    core.on("start_break", () => {
      throw "A break is already running";
    });
    await open({ status: 200, body: [coffee] });
    await click(button(root, "Start Break"));
    expect(text(root, ".break-error")).toBe("Failed to start break session");
    expect(root.querySelector("select")).toBeNull();
    expect(started).toBe(0);
  });

  it("closes from the backdrop while starting, and still reports the started break", async () => {
    core.hold("start_break");
    await open({ status: 200, body: [coffee] });
    await click(button(root, "Start Break"));
    await click(root.querySelector<HTMLElement>(".break-backdrop")!);
    expect(closed).toBe(1);
    await unmount(root);
    core.pending("start_break")[0].resolve(null);
    await settle();
    expect(started).toBe(1);
  });

  it("with every policy used lists them with the time each took", async () => {
    fakeService({ [POLICIES]: () => ({ status: 200, body: [coffee, lunch] }) });
    core.on("get_break_usage", () => [
      { policyId: "pol-lunch", seconds: 45 },
      { policyId: "pol-coffee", seconds: 250 },
    ]);
    await mount(
      <BreakDialog projectId="prj-1" onClose={() => closed++} onStarted={() => started++} />,
      root,
    );
    expect(text(root, ".break-message p")).toBe("No break policies available for this project.");
    expect([...root.querySelectorAll(".break-used li")].map((li) => li.textContent)).toEqual([
      "Coffee (15m, Paid) - used, 4 min",
      "Lunch (30m, Unpaid) - used, 45 s",
    ]);
  });

  it("a click inside the card does not close it", async () => {
    await open({ status: 200, body: [coffee] });
    await click(root.querySelector<HTMLElement>(".break-card")!);
    expect(closed).toBe(0);
  });
});
