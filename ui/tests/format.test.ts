import { describe, expect, it } from "vitest";
import {
  assembleUser,
  availablePolicies,
  dayTotal,
  heading,
  idleMinutes,
  idleProjectName,
  limitNear,
  limitNotice,
  limitShare,
  limitText,
  orderedProjects,
  pillTime,
  policyLabel,
  projectKeys,
  rowTime,
  signInDisabled,
  toggleFailureText,
} from "../src/format";
import { project, user } from "./helpers";

const projects = [project("a", "Alpha"), project("b", "Beta"), project("c", "Alphabet")];

describe("project list", () => {
  it.each([
    { current: "b", search: "", order: ["b", "a", "c"] },
    { current: "a", search: "", order: ["a", "b", "c"] },
    { current: null, search: "", order: ["a", "b", "c"] },
    { current: "missing", search: "", order: ["a", "b", "c"] },
    { current: "c", search: "alpha", order: ["c", "a"] },
    { current: "b", search: "ALPHA", order: ["a", "c"] },
    { current: "b", search: "  zzz ", order: [] },
  ])("current $current, search '$search'", ({ current, search, order }) => {
    expect(orderedProjects(projects, current, search).map((p) => p.id)).toEqual(order);
  });
});

describe("timer block texts", () => {
  it.each([
    [project("p", "P", { weeklyLimitHours: 40, totalHoursThisWeek: 12.5 }), "12.50 / 40 hrs"],
    [project("p", "P", { weeklyLimitHours: 40 }), "0.00 / 40 hrs"],
    [project("p", "P", { weeklyLimitHours: 37.5, totalHoursThisWeek: 1 / 3 }), "0.33 / 37.5 hrs"],
    [project("p", "P", { weeklyLimitHours: 0.05, totalHoursThisWeek: 0 }), "0.00 / 0.05 hrs"],
    [project("p", "P", { weeklyLimitHours: 0, totalHoursThisWeek: 5 }), "NO LIMITS"],
    [project("p", "P", { weeklyLimitHours: null, dailyLimitHours: null }), "NO LIMITS"],
    [undefined, "NO LIMITS"],
  ])("limit line %#", (p, expected) => {
    expect(limitText(p)).toBe(expected);
  });

  it.each([
    // A daily limit alone shows today's hours of the project.
    [{ dailyLimitHours: 2 }, "01:15:00", "1.25 / 2 hrs today"],
    [{ dailyLimitHours: 8 }, undefined, "0.00 / 8 hrs today"],
    [{ dailyLimitHours: 0.01 }, "00:00:36", "0.01 / 0.01 hrs today"],
    [{ dailyLimitHours: 0 }, "00:00:00", "0.00 / 0 hrs today"],
    [{ weeklyLimitHours: 0, dailyLimitHours: 2 }, "02:00:00", "2.00 / 2 hrs today"],
    // The weekly limit keeps its form when both are set.
    [
      { weeklyLimitHours: 40, totalHoursThisWeek: 12.5, dailyLimitHours: 8 },
      "01:00:00",
      "12.50 / 40 hrs",
    ],
  ])("limit line with %j and today %s", (limits, today, expected) => {
    expect(limitText(project("p", "P", limits), today)).toBe(expected);
  });

  it.each([
    // The daily limit against today's hours: amber from 80 % on.
    [{ dailyLimitHours: 2 }, "01:35:59", 0.7999, false],
    [{ dailyLimitHours: 2 }, "01:36:00", 0.8, true],
    [{ dailyLimitHours: 2 }, "02:10:00", 1.0833, true],
    // The weekly limit against the week's hours as the line shows them.
    [{ weeklyLimitHours: 40, totalHoursThisWeek: 31.9 }, undefined, 0.7975, false],
    [{ weeklyLimitHours: 40, totalHoursThisWeek: 32 }, undefined, 0.8, true],
    // Both: the larger share decides.
    [
      { weeklyLimitHours: 40, totalHoursThisWeek: 10, dailyLimitHours: 1 },
      "00:50:00",
      0.8333,
      true,
    ],
    // A limit of 0 is used up; no limit at all, no share.
    [{ dailyLimitHours: 0 }, "00:00:00", Infinity, true],
    [{ weeklyLimitHours: null, dailyLimitHours: null }, "05:00:00", null, false],
  ])("limit share with %j and today %s", (limits, today, share, near) => {
    const p = project("p", "P", limits);
    const used = limitShare(p, today);
    if (share === null || share === Infinity) expect(used).toBe(share);
    else expect(used).toBeCloseTo(share, 3);
    expect(limitNear(p, today)).toBe(near);
  });

  it.each([
    [{ p1: "01:30:00", p2: "00:45:30" }, "2:15"],
    [{ p1: "01:02:05" }, "1:02"],
    [{}, "0:00"],
    [{ p1: "10:00:00", p2: "bad", p3: "1:2", p4: "00:59:59" }, "10:59"],
    [{ p1: "100:05:00" }, "100:05"],
  ])("day total of %j", (totals, expected) => {
    expect(dayTotal(totals)).toBe(expected);
  });

  it.each([
    ["01:30:00", "01:30"],
    ["00:00:00", "00:00"],
    [undefined, "0:00"],
  ])("row time of %s", (total, expected) => {
    expect(rowTime(total)).toBe(expected);
  });

  it.each([
    ["Project", null, project("p", "Website"), "Website"],
    ["kelvora", null, project("p", "Website"), "Website"],
    ["Project", null, undefined, "Select Project"],
    ["WorkBreakPolicy", "Lunch", project("p", "Website"), "Lunch"],
    ["WorkBreakPolicy", null, project("p", "Website"), "Break"],
  ])("heading for %s / %s", (type, target, p, expected) => {
    expect(heading(type, target, p)).toBe(expected);
  });

  it("shows no time as zeros", () => {
    expect(pillTime("--:--:--")).toBe("00:00:00");
    expect(pillTime("01:02:03")).toBe("01:02:03");
  });

  it.each([
    [
      "Daily limit reached for this project",
      "Alpha",
      "Daily limit reached for this project (Alpha). It resets tomorrow.",
    ],
    [
      "Weekly limit reached for this project",
      "Beta",
      "Weekly limit reached for this project (Beta). It resets next week.",
    ],
    [
      "Weekly limit reached for this project",
      null,
      "Weekly limit reached for this project. It resets next week.",
    ],
    ["No project selected", "Alpha", "Failed to toggle timer: No project selected"],
  ])("toggle failure %s on %s", (err, name, expected) => {
    expect(toggleFailureText(err, name)).toBe(expected);
  });

  it("names only the limits it knows", () => {
    expect(limitNotice("Daily limit reached for this project", "Alpha")).toBe(
      "Daily limit reached for this project (Alpha). It resets tomorrow.",
    );
    expect(limitNotice("Something else", "Alpha")).toBe("Something else");
  });
});

describe("sign-in", () => {
  it.each([
    ["", "", false, true],
    ["a@b.c", "", false, true],
    ["", "pw", false, true],
    ["a@b.c", "pw", true, true],
    ["a@b.c", "pw", false, false],
  ])("email '%s' password '%s' busy %s disabled %s", (email, password, busy, disabled) => {
    expect(signInDisabled(email, password, busy)).toBe(disabled);
  });

  it("assembles the user from the two answers", () => {
    const answer = {
      account: { id: "u1", name: "Ada", email: "ada@x.test" },
      credentials: { access: { token: "acc" }, refresh: { token: "ref" } },
    };
    const listed = [{ ...project("p9", "Nine"), extra: 1 } as never, project("p2", "Two")];
    expect(assembleUser(answer, listed)).toEqual({
      name: "Ada",
      email: "ada@x.test",
      token: "acc",
      refresh_token: "ref",
      projects: listed,
      uuid: "u1",
      current_project_id: "p9",
    });
    expect(assembleUser(answer, []).current_project_id).toBeNull();
  });

  it("cuts a refreshed project to the six stored keys", () => {
    const cut = projectKeys({
      id: "p",
      name: "P",
      screenshotsEnabled: true,
      color: "red",
    } as never);
    expect(Object.keys(cut)).toEqual([
      "id",
      "name",
      "weeklyLimitHours",
      "dailyLimitHours",
      "screenshotsEnabled",
      "totalHoursThisWeek",
    ]);
    expect(cut.weeklyLimitHours).toBeNull();
  });
});

describe("idle window and break dialog texts", () => {
  it.each([
    [300, "5 minutes"],
    [359, "5 minutes"],
    [59, "0 minutes"],
    [60, "1 minutes"],
    [3600, "60 minutes"],
  ])("%i idle seconds", (seconds, expected) => {
    expect(idleMinutes(seconds)).toBe(expected);
  });

  it("names the current project, else '-'", () => {
    expect(idleProjectName(user())).toBe("Beta");
    expect(idleProjectName(user({ current_project_id: null }))).toBe("-");
    expect(idleProjectName(user({ current_project_id: "gone" }))).toBe("-");
    expect(idleProjectName(null)).toBe("-");
    // The project the gap belongs to wins over the current one.
    expect(idleProjectName(user(), { id: "p1", name: "Alpha" })).toBe("Alpha");
    expect(idleProjectName(user(), { id: "p3", name: null })).toBe("Gamma");
    expect(idleProjectName(null, { id: "gone", name: null })).toBe("-");
  });

  it("drops used policies and keeps the service's order", () => {
    const policies = [
      { id: "x", name: "Coffee", duration: 15, paid: true },
      { id: "y", name: "Lunch", duration: 30, paid: false },
      { id: "z", name: "Walk", duration: 5, paid: true },
    ];
    expect(availablePolicies(policies, ["y"]).map((p) => p.id)).toEqual(["x", "z"]);
    expect(availablePolicies(policies, ["x", "y", "z"])).toEqual([]);
    expect(availablePolicies(policies, []).map(policyLabel)).toEqual([
      "Coffee (15m, Paid)",
      "Lunch (30m, Unpaid)",
      "Walk (5m, Paid)",
    ]);
  });
});
