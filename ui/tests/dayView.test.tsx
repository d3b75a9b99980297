import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeCore } from "../src/dev/fakeCore";
import { createMainStore, type MainStore } from "../src/mainStore";
import type { TodayOverview } from "../src/types";
import { MainWindow } from "../src/views/MainWindow";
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

const at = (h: number, m = 0) => new Date(2026, 2, 10, h, m).getTime();

let core: FakeCore;
let root: HTMLElement;
let store: MainStore;
let overview: TodayOverview;

function day(extra: Partial<TodayOverview> = {}): TodayOverview {
  return {
    dayStart: at(0),
    now: at(9, 30),
    utcOffsetMinutes: -new Date(at(9, 30)).getTimezoneOffset(),
    sessions: [
      {
        uuid: "s1",
        projectId: "p1",
        projectType: "Project",
        targetName: null,
        start: at(9, 0),
        end: at(9, 10),
        active: false,
        idleSeconds: 0,
        deductedSeconds: 0,
        keyboardEvents: 10,
        mouseEvents: 5,
      },
      {
        uuid: "s2",
        projectId: "p2",
        projectType: "Project",
        targetName: null,
        start: at(9, 10),
        end: at(9, 30),
        active: true,
        idleSeconds: 0,
        deductedSeconds: 0,
        keyboardEvents: 0,
        mouseEvents: 0,
      },
    ],
    lastScreenshot: {
      takenAt: at(9, 22),
      projectId: "p2",
      uploaded: false,
      thumbnail: "data:image/webp;base64,AAAA",
    },
    lastSample: {
      takenAt: at(9, 25),
      projectId: "p2",
      appName: "Terminal",
      windowTitle: "make -j2",
      url: null,
    },
    recording: { screenshots: true, windowSamples: true, browserAddresses: false },
    ...extra,
  };
}

beforeEach(() => {
  ({ core, root } = setup());
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  overview = day();
  const record = user({
    projects: [project("p1", "Alpha"), project("p2", "Beta", { screenshotsEnabled: false })],
  });
  fakeService({
    "GET /v1/desktop/projects?projectType=kelvora": () => ({
      status: 200,
      body: { results: record.projects },
    }),
  });
  core
    .on("check_auth", () => record)
    .on("get_timer_status", () => true)
    .on("login", () => null)
    .on("get_project_today_total", (a) => (a.projectId === "p1" ? "00:10:00" : "00:20:00"))
    .on("check_permissions", () => ({ accessibility: true, screenRecording: true }))
    .on("get_today_overview", () => overview);
});

afterEach(async () => {
  vi.restoreAllMocks();
  await unmount(root);
  store?.dispose();
});

async function start() {
  store = createMainStore();
  await mount(<MainWindow store={store} />, root);
  await act(() => store.start());
  await settle();
}

const asks = () => core.calls.filter((c) => c.cmd === "get_today_overview").length;

describe("day view", () => {
  it("shows the timeline, the left column's totals, the last screenshot and sample, and privacy", async () => {
    await start();
    const blocks = [...root.querySelectorAll<HTMLElement>(".day-block")];
    expect(blocks.map((b) => b.getAttribute("aria-label"))).toEqual([
      "Alpha, 09:00 – 09:10, 10 min",
      "Beta, 09:10 – now, 20 min",
    ]);
    expect([...root.querySelectorAll(".day-total-row")].map((r) => r.textContent)).toEqual([
      "Alpha00:10",
      "Beta00:20",
    ]);
    expect(text(root, ".day-shot .day-card-title")).toBe("Last screenshot at 09:22");
    expect(text(root, ".day-badge")).toBe("Waiting for upload");
    expect(root.querySelector<HTMLImageElement>(".day-thumb")!.src).toBe(
      "data:image/webp;base64,AAAA",
    );
    expect([...root.querySelectorAll(".day-fields dd")].map((d) => d.textContent)).toEqual([
      "Terminal",
      "make -j2",
      "—",
    ]);
    expect([...root.querySelectorAll(".day-privacy-rows li")].map((l) => l.textContent)).toEqual([
      "OffScreenshotsOff for Beta",
      "OnWindow samplesApplication and window title",
      "OffBrowser addressesNot recorded",
    ]);
    await click(button(root, "Permissions…"));
    expect(root.querySelector(".permissions-card")).not.toBeNull();
    await click(button(root, "Not now"));
    expect(root.querySelector(".permissions-card")).toBeNull();
  });

  it("grows only the running block with each time-update, and asks again when the timer stops", async () => {
    await start();
    const [done, running] = [...root.querySelectorAll<HTMLElement>(".day-block")];
    const doneStyle = done.getAttribute("style");
    const before = parseFloat(running.style.width);
    const asked = asks();
    const later = Date.now() + 60_000;
    vi.spyOn(Date, "now").mockReturnValue(later);
    for (const time of ["00:20:01", "00:20:02"]) {
      await act(() =>
        core.emit("time-update", {
          time,
          projectType: "Project",
          projectId: "p2",
          targetName: null,
        }),
      );
    }
    await settle();
    expect(asks()).toBe(asked); // the clock alone asks the core nothing
    expect(parseFloat(running.style.width)).toBeGreaterThan(before);
    expect(done.getAttribute("style")).toBe(doneStyle);

    overview = day({ lastScreenshot: { ...day().lastScreenshot!, uploaded: true } });
    await act(() => core.emit("timer-active", false));
    await settle();
    expect(asks()).toBe(asked + 1);
    expect(text(root, ".day-badge")).toBe("Uploaded");
  });

  it("says plainly when nothing was recorded, and keeps working when the core refuses", async () => {
    overview = day({ sessions: [], lastScreenshot: null, lastSample: null });
    await start();
    expect(text(root, ".day-detail")).toBe("Nothing tracked yet today.");
    expect(text(root, ".day-shot")).toContain("No screenshot taken today.");
    expect(text(root, ".day-sample")).toContain("No window sampled today.");
    core.on("get_today_overview", () => {
      throw "database is locked";
    });
    await act(() => core.emit("timer-active", false));
    await settle();
    expect(text(root, ".day-detail")).toBe("Nothing tracked yet today.");
  });
});
