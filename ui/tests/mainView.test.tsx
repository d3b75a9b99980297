import { options, type VNode } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMainStore, TOTALS_INTERVAL_MS, type MainStore } from "../src/mainStore";
import type { FakeCore } from "../src/dev/fakeCore";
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

const PROJECTS = "GET /v1/desktop/projects?projectType=kelvora";

let core: FakeCore;
let root: HTMLElement;
let store: MainStore;
let totals: Record<string, string>;
let permissions: { accessibility: boolean; screenRecording: boolean };

function tick(time: string, projectType = "Project", targetName: string | null = null) {
  return act(() => core.emit("time-update", { time, projectType, projectId: "p2", targetName }));
}

async function start(record = user(), timer = false) {
  fakeService({ [PROJECTS]: () => ({ status: 200, body: { results: record.projects } }) });
  core.on("check_auth", () => record).on("get_timer_status", () => timer);
  store = createMainStore();
  await mount(<MainWindow store={store} />, root);
}

beforeEach(() => {
  ({ core, root } = setup());
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  totals = { p1: "01:30:00", p2: "00:45:30" };
  permissions = { accessibility: true, screenRecording: true };
  core
    .on("login", () => null)
    .on("set_current_project", () => null)
    .on("get_project_today_total", (a) => {
      const value = totals[String(a.projectId)];
      if (value === undefined) throw "no such project";
      return value;
    })
    .on("check_permissions", () => permissions)
    .on("start_timer", () => null)
    .on("stop_timer", () => null)
    .on("dialog:message", () => null);
});

afterEach(async () => {
  await unmount(root);
  store?.dispose();
  vi.useRealTimers();
});

describe("main view", () => {
  it("lists the current project first and shows totals, limits and the footer", async () => {
    await start(
      user({
        projects: [
          project("p1", "Alpha"),
          project("p2", "Beta", { weeklyLimitHours: 40, totalHoursThisWeek: 12.5 }),
          project("p3", "Gamma"),
        ],
      }),
    );
    const rows = [...root.querySelectorAll(".project-row")];
    expect(rows.map((r) => r.querySelector(".project-name")!.textContent)).toEqual([
      "Beta",
      "Alpha",
      "Gamma",
    ]);
    expect(rows.map((r) => r.querySelector(".project-time")!.textContent)).toEqual([
      "00:45",
      "01:30",
      "00:00",
    ]);
    expect(rows.map((r) => r.classList.contains("current"))).toEqual([true, false, false]);
    expect(text(root, ".time-pill")).toBe("00:00:00");
    expect(text(root, ".timer-heading")).toBe("Beta");
    expect(text(root, ".limit-line")).toBe("12.50 / 40 hrsTODAY: 2:15");
    expect(text(root, ".avatar") + text(root, ".footer-name") + text(root, ".footer-plan")).toBe(
      "Aada LovelaceFree Plan",
    );
    expect(vi.mocked(console.error)).toHaveBeenCalledWith(
      "Failed to fetch time for project",
      "Gamma",
      "no such project",
    );
  });

  it("without a current project marks no row but heads and limits with the first", async () => {
    await start(
      user({
        current_project_id: null,
        projects: [project("p1", "Alpha", { weeklyLimitHours: 0 }), project("p2", "Beta")],
      }),
    );
    expect(root.querySelectorAll(".project-row.current")).toHaveLength(0);
    expect(text(root, ".timer-heading")).toBe("Alpha");
    expect(text(root, ".limit-line")).toBe("NO LIMITS" + "TODAY: 2:15");
  });

  it("with no projects heads 'Select Project'", async () => {
    totals = {};
    await start(user({ current_project_id: null, projects: [] }));
    expect(text(root, ".timer-heading")).toBe("Select Project");
    expect(text(root, ".limit-line")).toBe("NO LIMITSTODAY: 0:00");
    expect(root.querySelectorAll(".project-row")).toHaveLength(0);
  });

  it("re-renders only the time pill on a time update", async () => {
    await start();
    await tick("00:45:31");
    await settle();
    const asked = core.callsOf("get_project_today_total").length;
    const rendered: string[] = [];
    const previous = options.diffed;
    options.diffed = (vnode: VNode) => {
      if (typeof vnode.type === "function") rendered.push(vnode.type.name);
      previous?.(vnode);
    };
    try {
      // A running timer: the current project's total moves with the time, within one minute; the
      // core's time text is that total.
      for (const t of ["00:45:32", "00:45:33", "00:45:34"]) {
        totals = { ...totals, p2: t };
        await tick(t);
        await settle();
      }
    } finally {
      options.diffed = previous;
    }
    expect(text(root, ".time-pill")).toBe("00:45:34");
    expect(rendered).toEqual(["TimePill", "TimePill", "TimePill"]);
    expect(store.totals.value.p2).toBe("00:45:34");
    // The total of its own project is the text itself: no call each second (granted permissions
    // are not asked for either; see below).
    expect(core.callsOf("get_project_today_total").length).toBe(asked);
    expect(store.totals.value.p1).toBe("01:30:00");
    expect(text(root, ".limit-line")).toBe("NO LIMITSTODAY: 2:15");
  });

  it.each([
    { active: false, type: "Project", heading: "Beta", breakButton: false, look: "toggle-play" },
    { active: true, type: "Project", heading: "Beta", breakButton: true, look: "toggle-stop" },
    {
      active: true,
      type: "WorkBreakPolicy",
      heading: "Lunch",
      breakButton: false,
      look: "toggle-stop",
    },
  ])("timer active $active, $type", async ({ active, type, heading, breakButton, look }) => {
    await start(user(), active);
    await tick("00:10:00", type, type === "WorkBreakPolicy" ? "Lunch" : null);
    expect(text(root, ".timer-heading")).toBe(heading);
    expect(root.querySelector(".break-button") !== null).toBe(breakButton);
    expect(root.querySelector(".toggle")!.classList.contains(look)).toBe(true);
  });

  it("follows timer-active and sends start, then stop", async () => {
    await start();
    await click(button(root, "Start timer"));
    expect(core.callsOf("start_timer")).toEqual([{}]);
    expect(root.querySelector(".toggle-play")).not.toBeNull();
    await act(() => core.emit("timer-active", true));
    await click(button(root, "Stop timer"));
    expect(core.callsOf("stop_timer")).toHaveLength(1);
  });

  it.each([
    [
      "Weekly limit reached for this project",
      "Weekly limit reached for this project (Beta). It resets next week.",
    ],
    ["No project selected", "Failed to toggle timer: No project selected"],
  ])("a refused start (%s) shows a message box", async (error, message) => {
    core.on("start_timer", () => {
      throw error;
    });
    await start();
    await click(button(root, "Start timer"));
    expect(core.callsOf("dialog:message")).toEqual([{ title: "Kelvora", message, kind: "error" }]);
  });

  it("shows limit-reached in a message box", async () => {
    await start();
    await act(() => core.emit("limit-reached", "Daily limit reached for this project"));
    await settle();
    expect(core.callsOf("dialog:message")[0].message).toBe(
      "Daily limit reached for this project (Beta). It resets tomorrow.",
    );
  });

  it("without permissions greys the start button and shows the permissions view; a running timer still stops", async () => {
    permissions = { accessibility: true, screenRecording: false };
    await start();
    expect(root.querySelector(".toggle-off")).not.toBeNull();
    expect(button(root, "Start timer").disabled).toBe(true);
    expect(root.querySelector(".permissions-card")).not.toBeNull();
    await act(() => core.emit("timer-active", true));
    await click(button(root, "Stop timer"));
    expect(core.callsOf("stop_timer")).toHaveLength(1);
  });

  it("selecting a project sends it, re-sorts and checks permissions", async () => {
    await start();
    await click(root.querySelectorAll<HTMLButtonElement>(".project-row")[2]);
    expect(core.callsOf("set_current_project")).toEqual([{ projectId: "p3" }]);
    expect(text(root, ".project-row.current .project-name")).toBe("Gamma");
    expect(text(root, ".timer-heading")).toBe("Gamma");
  });

  it("a refused project change keeps the selection", async () => {
    core.on("set_current_project", () => {
      throw "database is locked";
    });
    await start();
    await click(root.querySelectorAll<HTMLButtonElement>(".project-row")[2]);
    expect(text(root, ".project-row.current .project-name")).toBe("Beta");
    expect(vi.mocked(console.error)).toHaveBeenCalledWith(
      "Failed to set project",
      "database is locked",
    );
  });

  it("a project change refused by its limit makes it current and says why the timer stopped", async () => {
    core.on("set_current_project", () => {
      throw "Daily limit reached for this project";
    });
    await start(user(), true);
    await click(root.querySelectorAll<HTMLButtonElement>(".project-row")[2]);
    // The core has switched (and stopped the timer): the view shows the same project.
    expect(text(root, ".project-row.current .project-name")).toBe("Gamma");
    expect(text(root, ".timer-heading")).toBe("Gamma");
    expect(core.callsOf("dialog:message")).toEqual([
      {
        title: "Kelvora",
        message: "Daily limit reached for this project (Gamma). It resets tomorrow.",
        kind: "error",
      },
    ]);
  });

  it("shows a daily limit with today's hours when no weekly limit is set", async () => {
    await start(
      user({
        projects: [project("p1", "Alpha"), project("p2", "Beta", { dailyLimitHours: 2 })],
      }),
    );
    expect(text(root, ".limit-line span")).toBe("0.76 / 2 hrs today");
  });

  it.each([
    [2, false],
    [0.9, true],
  ])("with a daily limit of %s h the limit line is amber: %s", async (daily, amber) => {
    await start(
      user({
        projects: [project("p1", "Alpha"), project("p2", "Beta", { dailyLimitHours: daily })],
      }),
    );
    expect(root.querySelector(".limit-line")?.classList.contains("limit-near")).toBe(amber);
  });

  it("offers to resume the project a finished break was taken from", async () => {
    core.on("resume_after_break", () => null);
    await start(user(), true);
    await act(() =>
      core.emit("break-ended", { projectId: "p1", projectName: "Alpha", breakName: "Coffee" }),
    );
    expect(text(root, ".break-over")).toContain("Break over");
    expect(text(root, ".break-over-text")).toBe("Coffee has ended. Resume tracking Alpha?");
    await click(button(root, "Resume"));
    expect(core.callsOf("resume_after_break")).toEqual([{ projectId: "p1" }]);
    expect(root.querySelector(".break-over")).toBeNull();
    // The core made the break's project current again.
    await act(() => core.emit("project-changed", "p1"));
    expect(text(root, ".project-row.current .project-name")).toBe("Alpha");
  });

  it("the break-over offer goes when the timer runs again, and a refused resume is shown", async () => {
    core.on("resume_after_break", () => {
      throw "Weekly limit reached for this project";
    });
    await start(user(), false);
    const ended = { projectId: "p1", projectName: "Alpha", breakName: null };
    await act(() => core.emit("break-ended", ended));
    await act(() => core.emit("timer-active", true));
    expect(root.querySelector(".break-over")).toBeNull();
    await act(() => core.emit("break-ended", ended));
    expect(text(root, ".break-over-text")).toBe("Your break has ended. Resume tracking Alpha?");
    await click(button(root, "Resume"));
    expect(core.callsOf("dialog:message")[0].message).toBe(
      "Weekly limit reached for this project (Alpha). It resets next week.",
    );
  });

  it.each([
    {
      what: "the time of a project not current",
      type: "Project",
      projectId: "p1",
      time: "00:00:07",
    },
    { what: "a text that is no duration", type: "Project", projectId: "p2", time: "45:31" },
  ])("asks for the total when the time text is $what", async ({ type, projectId, time }) => {
    await start();
    await settle();
    const asked = core.callsOf("get_project_today_total").length;
    await act(() =>
      core.emit("time-update", { time, projectType: type, projectId, targetName: null }),
    );
    await settle();
    expect(core.callsOf("get_project_today_total").slice(asked)).toEqual([{ projectId }]);
    expect(store.totals.value).toMatchObject({ p1: "01:30:00", p2: "00:45:30" });
  });

  it("reads the totals once when a break begins, not with each second of its countdown", async () => {
    await start(user(), true);
    await settle();
    const asked = core.callsOf("get_project_today_total").length;
    for (const time of ["00:04:59", "00:04:58", "00:04:57"]) {
      await act(() =>
        core.emit("time-update", {
          time,
          projectType: "WorkBreakPolicy",
          projectId: "policy-1",
          targetName: "Lunch",
        }),
      );
      await settle();
    }
    const everyProject = user().projects.map((p) => ({ projectId: p.id }));
    expect(core.callsOf("get_project_today_total").slice(asked)).toEqual(everyProject);
    // The work after the break is followed second by second again, and a later break reads them anew.
    await act(() =>
      core.emit("time-update", { time: "00:45:31", projectType: "Project", projectId: "p2" }),
    );
    await act(() =>
      core.emit("time-update", {
        time: "00:09:59",
        projectType: "WorkBreakPolicy",
        projectId: "policy-1",
        targetName: "Lunch",
      }),
    );
    await settle();
    expect(core.callsOf("get_project_today_total").length).toBe(asked + 2 * everyProject.length);
  });

  it("checks missing permissions with each time text, granted ones on the 60-second schedule", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await start();
    await settle();
    const checks = () => core.callsOf("check_permissions").length;
    const first = checks();
    expect(first).toBeGreaterThanOrEqual(1); // the user taken
    for (const t of ["00:45:31", "00:45:32"]) await tick(t);
    await settle();
    expect(checks()).toBe(first);
    // Taken away: the schedule sees it, and the view is laid over the page.
    permissions = { accessibility: true, screenRecording: false };
    await act(() => {
      vi.advanceTimersByTime(TOTALS_INTERVAL_MS);
    });
    await settle();
    expect(checks()).toBeGreaterThan(first); // the schedule's (and the permissions view's own)
    expect(store.permissionsGranted.value).toBe(false);
    expect(root.querySelector(".permissions-card")).not.toBeNull();
    // While missing, each new time text asks, so a grant is seen within the second.
    const missing = checks();
    await tick("00:45:33");
    await settle();
    expect(checks()).toBeGreaterThan(missing);
    permissions = { accessibility: true, screenRecording: true };
    await tick("00:45:34");
    await settle();
    expect(store.permissionsGranted.value).toBe(true);
    const granted = checks();
    await tick("00:45:35");
    await settle();
    expect(checks()).toBe(granted);
  });

  it("refreshes the totals every 60 seconds while the time text stands still", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await start();
    const before = core.callsOf("get_project_today_total").length;
    totals = { p1: "02:00:00", p2: "00:45:30" };
    await act(() => {
      vi.advanceTimersByTime(TOTALS_INTERVAL_MS);
    });
    await settle();
    expect(core.callsOf("get_project_today_total").length).toBe(before + 3);
    expect(text(root, ".limit-line")).toBe("NO LIMITSTODAY: 2:45");
  });

  it("logs out, then the refresh brings the sign-in view", async () => {
    let stored: ReturnType<typeof user> | null = user();
    core.on("logout", () => {
      stored = null;
      return null;
    });
    fakeService({ [PROJECTS]: () => ({ status: 200, body: { results: user().projects } }) });
    core.on("check_auth", () => stored).on("get_timer_status", () => false);
    store = createMainStore();
    await mount(<MainWindow store={store} />, root);
    await click(button(root, "Logout"));
    expect(root.querySelector(".signin")).not.toBeNull();
  });

  it("a refused logout keeps the main view", async () => {
    core.on("logout", () => {
      throw "disk I/O error";
    });
    await start();
    await click(button(root, "Logout"));
    expect(root.querySelector(".main")).not.toBeNull();
    expect(core.callsOf("check_auth")).toHaveLength(1);
  });

  it("runs a refresh on request-login and logout-user", async () => {
    await start();
    await act(() => core.emit("request-login"));
    await settle();
    await act(() => core.emit("logout-user"));
    await settle();
    expect(core.callsOf("check_auth")).toHaveLength(3);
  });
});
