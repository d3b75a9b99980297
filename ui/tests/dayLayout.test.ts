import { describe, expect, it } from "vitest";
import {
  activitySlices,
  blockBox,
  blockLabel,
  clock,
  layoutTimeline,
  privacyLines,
  projectColour,
  PROJECT_COLOURS,
  runningNow,
} from "../src/dayLayout";
import type { DaySession } from "../src/types";

// Local times of one day (the layout works in local time), and the day's midnight.
const at = (h: number, m = 0, s = 0) => new Date(2026, 2, 10, h, m, s).getTime();
const DAY = at(0);
const YESTERDAY_2355 = new Date(2026, 2, 9, 23, 55).getTime();

function session(
  projectId: string,
  start: number,
  end: number | null,
  extra: Partial<DaySession> = {},
): DaySession {
  return {
    uuid: `${projectId}-${start}`,
    projectId,
    projectType: "Project",
    targetName: null,
    start,
    end,
    active: false,
    idleSeconds: 0,
    deductedSeconds: 0,
    keyboardEvents: 0,
    mouseEvents: 0,
    ...extra,
  };
}

type Row = [kind: string, project: string, from: string, to: string, running?: boolean];
const rows = (t: ReturnType<typeof layoutTimeline>): Row[] =>
  t.blocks.map((b) => {
    const row: Row = [b.kind, b.projectId, clock(b.start), clock(b.end)];
    if (b.running) row.push(true);
    return row;
  });

describe("timeline layout", () => {
  it.each<[string, DaySession[], number, Row[]]>([
    [
      "the timer's pieces of one project join, across the hour split, a new project starts a block",
      [
        session("a", at(9, 50), at(10, 0)),
        session("a", at(10, 0), at(10, 7)),
        session("b", at(10, 7), at(10, 20)),
      ],
      at(10, 30),
      [
        ["work", "a", "09:50", "10:07"],
        ["work", "b", "10:07", "10:20"],
      ],
    ],
    [
      "a session from yesterday is shown from midnight",
      [session("a", YESTERDAY_2355, at(0, 5)), session("a", at(0, 5), at(0, 9))],
      at(1, 0),
      [["work", "a", "00:00", "00:09"]],
    ],
    [
      "a break is its own block, and work around it stays apart",
      [
        session("a", at(11, 0), at(11, 30)),
        session("pol-1", at(11, 30), at(11, 45), {
          projectType: "WorkBreakPolicy",
          targetName: "Lunch",
        }),
        session("a", at(11, 45), at(12, 0)),
      ],
      at(12, 5),
      [
        ["work", "a", "11:00", "11:30"],
        ["break", "pol-1", "11:30", "11:45"],
        ["work", "a", "11:45", "12:00"],
      ],
    ],
    [
      "discarded idle time ends the session and reaches back over earlier pieces",
      [
        session("a", at(14, 0), at(14, 10)),
        session("a", at(14, 10), at(14, 20), { idleSeconds: 900, deductedSeconds: 900 }),
      ],
      at(14, 30),
      [
        ["work", "a", "14:00", "14:05"],
        ["idle", "a", "14:05", "14:20"],
      ],
    ],
    [
      "kept idle time stays work",
      [session("a", at(14, 0), at(14, 10), { idleSeconds: 300, deductedSeconds: 0 })],
      at(14, 30),
      [["work", "a", "14:00", "14:10"]],
    ],
    [
      "pieces further apart than a few seconds stay apart",
      [session("a", at(8, 0), at(8, 10)), session("a", at(8, 11), at(8, 20))],
      at(8, 30),
      [
        ["work", "a", "08:00", "08:10"],
        ["work", "a", "08:11", "08:20"],
      ],
    ],
    [
      "the running session ends at now and is marked running",
      [session("a", at(9, 0), at(9, 10)), session("a", at(9, 10), null, { active: true })],
      at(9, 14),
      [["work", "a", "09:00", "09:14", true]],
    ],
    [
      "a session that never had a heartbeat is left out",
      [session("a", at(9, 0), null)],
      at(9, 14),
      [],
    ],
  ])("%s", (_name, sessions, now, expected) => {
    expect(rows(layoutTimeline(sessions, DAY, now))).toEqual(expected);
  });

  it("runs its axis over whole local hours from the first block to the hour after now", () => {
    const t = layoutTimeline([session("a", at(9, 50), at(10, 7))], DAY, at(11, 20));
    expect([t.axisStart, t.axisEnd]).toEqual([at(9), at(12)]);
    expect(t.hours.map(clock)).toEqual(["09:00", "10:00", "11:00"]);
    const empty = layoutTimeline([], DAY, at(7, 30));
    expect([empty.axisStart, empty.axisEnd, empty.blocks]).toEqual([at(7), at(8), []]);
  });

  it("grows the running block with the clock without moving the axis", () => {
    const t = layoutTimeline([session("a", at(9, 0), null, { active: true })], DAY, at(9, 15));
    const [block] = t.blocks;
    expect(blockBox(t, block, at(9, 15))).toEqual({ left: 0, width: 25, end: at(9, 15) });
    expect(blockBox(t, block, at(9, 30))).toEqual({ left: 0, width: 50, end: at(9, 30) });
    // Never past the axis: the layout is redone when now passes the hour.
    expect(blockBox(t, block, at(10, 30)).width).toBe(100);
  });

  it("moves the running block's end in steps under a pixel, so most seconds draw nothing", () => {
    const t = layoutTimeline([session("a", at(9, 0), null, { active: true })], DAY, at(10, 15));
    // Two hours on the axis: a step is 7.2 s.
    expect(runningNow(t, at(10, 15, 0))).toBe(at(10, 15, 0));
    expect(runningNow(t, at(10, 15, 7))).toBe(at(10, 15, 0));
    expect(runningNow(t, at(10, 15, 8))).toBe(at(10, 15) + 7200);
  });

  it("describes a block by project, start, end and duration", () => {
    const t = layoutTimeline(
      [
        session("a", YESTERDAY_2355, at(0, 5)),
        session("p", at(1, 0), at(1, 15), { projectType: "WorkBreakPolicy", targetName: "Tea" }),
        session("a", at(2, 0), null, { active: true }),
      ],
      DAY,
      at(3, 5, 30),
    );
    const labels = t.blocks.map((b) => blockLabel(b, "Alpha", blockBox(t, b, at(3, 5, 30)).end));
    expect(labels).toEqual([
      "Alpha, 00:00 (since yesterday) – 00:05, 5 min",
      "Break: Tea, 01:00 – 01:15, 15 min",
      "Alpha, 02:00 – now, 1 h 05 min",
    ]);
  });

  it("shows a session running on another device up to its last known end, not as running here", () => {
    const t = layoutTimeline(
      [
        session("a", at(1, 0), at(1, 50), { elsewhere: true }),
        session("a", at(1, 50), at(2, 0)),
        session("b", at(2, 30), at(2, 40), { elsewhere: true }),
      ],
      DAY,
      at(3, 0),
    );
    // The first block ends with a piece of this device's: nothing of it runs elsewhere any more.
    expect(t.blocks.map((b) => [b.projectId, clock(b.end), b.running, b.elsewhere])).toEqual([
      ["a", "02:00", false, false],
      ["b", "02:40", false, true],
    ]);
    expect(blockLabel(t.blocks[1], "Beta", t.blocks[1].end)).toBe(
      "Beta, 02:30 – 02:40, last seen running on another device, 10 min",
    );
  });
});

describe("the core's time zone", () => {
  it("shows times and full hours in the core's zone, whatever the page's is", () => {
    const utc = Date.UTC(2026, 2, 10, 7, 17);
    expect(clock(utc, 5 * 3_600_000)).toBe("12:17");
    expect(clock(utc, -(3 * 60 + 30) * 60_000)).toBe("03:47");
    // Half-hour zone: the hour starts at :30 UTC.
    const t = layoutTimeline([], Date.UTC(2026, 2, 9, 18, 30), utc, 330 * 60_000);
    expect(clock(t.axisStart, 330 * 60_000)).toBe("12:00");
    expect(t.axisStart).toBe(Date.UTC(2026, 2, 10, 6, 30));
  });
});

describe("activity slices", () => {
  it("shares each session's counts among the 10-minute slices it overlaps", () => {
    const sessions = [
      session("a", at(10, 5), at(10, 15), { keyboardEvents: 100, mouseEvents: 40 }),
      session("a", at(10, 15), at(10, 20), { keyboardEvents: 10, mouseEvents: 0 }),
      session("b", at(10, 40), null, { active: true, keyboardEvents: 30, mouseEvents: 30 }),
    ];
    const slices = activitySlices(sessions, at(10), DAY, at(10, 50));
    expect(slices.map((s) => [clock(s.start), s.keyboard, s.mouse])).toEqual([
      ["10:00", 50, 20],
      ["10:10", 60, 20],
      ["10:20", 0, 0],
      ["10:30", 0, 0],
      ["10:40", 30, 30],
    ]);
  });

  it("counts only today's part of a session from yesterday", () => {
    const slices = activitySlices(
      [session("a", YESTERDAY_2355, at(0, 5), { keyboardEvents: 100, mouseEvents: 0 })],
      DAY,
      DAY,
      at(0, 10),
    );
    expect(slices.map((s) => s.keyboard)).toEqual([50]);
  });
});

describe("colours and privacy", () => {
  it("gives each listed project its own colour and others a neutral one", () => {
    const projects = [{ id: "a" }, { id: "b" }].map((p) => ({
      ...p,
      name: p.id,
      screenshotsEnabled: true,
    }));
    expect(projectColour(projects, "a")).toBe(PROJECT_COLOURS[0]);
    expect(projectColour(projects, "b")).toBe(PROJECT_COLOURS[1]);
    expect(PROJECT_COLOURS).not.toContain(projectColour(projects, "zz"));
  });

  const all = { screenshots: true, windowSamples: true, browserAddresses: true };
  const none = { screenshots: false, windowSamples: false, browserAddresses: false };
  const p = (screenshotsEnabled: boolean) => ({ id: "a", name: "Alpha", screenshotsEnabled });
  it.each([
    [all, p(true), [true, true, true], "On for Alpha"],
    [all, p(false), [false, true, true], "Off for Alpha"],
    [all, undefined, [false, true, true], "No project selected"],
    [none, p(true), [false, false, false], "This desktop cannot be captured"],
  ])("says what is recorded (%#)", (facilities, project, on, shotText) => {
    const lines = privacyLines(facilities, project);
    expect(lines.map((l) => l.on)).toEqual(on);
    expect(lines[0].detail).toBe(shotText);
  });
});
