// Pure logic of the day view: the timeline's blocks and hours, the activity slices, the colours, the
// privacy lines and the texts, all from what `get_today_overview` answers.

import type { DaySession, Project, RecordingFacilities } from "./types";

export const HOUR_MS = 3_600_000;
export const SLICE_MS = 600_000;
/** Neighbouring pieces of the same project at most this far apart form one block (the timer cuts a
 *  running session every ten minutes and at each full hour; the pieces touch). */
export const JOIN_GAP_MS = 5_000;

export type BlockKind = "work" | "break" | "idle";

export interface Block {
  kind: BlockKind;
  /** Project id (for a break: the break policy id). */
  projectId: string;
  /** The break's name; null for work and idle. */
  targetName: string | null;
  start: number;
  end: number;
  /** The block ends with the running session: it grows with the time. */
  running: boolean;
  /** The block ends with a session still running on another client (as far as it is known). */
  elsewhere: boolean;
  /** The session began before the day did (it is shown from midnight). */
  fromYesterday: boolean;
}

export interface Timeline {
  /** The axis: from the full hour before the first block to the full hour after now. */
  axisStart: number;
  axisEnd: number;
  /** Every full hour on the axis, axisStart included. */
  hours: number[];
  blocks: Block[];
}

function isBreak(s: DaySession): boolean {
  return s.projectType === "WorkBreakPolicy";
}

/** Where a session ends on the timeline: now while it runs, its last heartbeat otherwise. */
function sessionEnd(s: DaySession, now: number): number {
  if (s.active) return now;
  return s.end ?? s.start;
}

/** The parts of `block` outside [from, to). */
function without(block: Block, from: number, to: number): Block[] {
  if (to <= block.start || from >= block.end) return [block];
  const out: Block[] = [];
  if (from > block.start) out.push({ ...block, end: from, running: false, elsewhere: false });
  if (to < block.end) out.push({ ...block, start: to });
  return out;
}

/**
 * The pieces of the sessions within [dayStart, now]. Idle time the user discarded is kept as the
 * deducted seconds of the session that was running when the idle time ended (the timer stopped
 * then); it is the last stretch before that session's end, and when it is longer than the session
 * (the timer cuts a session every ten minutes) it reaches back over the earlier pieces: those
 * stretches are shown as idle, not as work.
 */
function pieces(sessions: DaySession[], dayStart: number, now: number): Block[] {
  let work: Block[] = [];
  const idle: Block[] = [];
  for (const s of sessions) {
    const end = Math.min(sessionEnd(s, now), now);
    const start = Math.max(s.start, dayStart);
    const base = {
      projectId: s.projectId,
      targetName: isBreak(s) ? s.targetName : null,
      running: s.active,
      elsewhere: !s.active && s.elsewhere === true,
      fromYesterday: s.start < dayStart,
    };
    if (end > start) work.push({ ...base, kind: isBreak(s) ? "break" : "work", start, end });
    if (!isBreak(s) && s.deductedSeconds > 0) {
      const from = Math.max(dayStart, end - s.deductedSeconds * 1000);
      if (end > from)
        idle.push({
          ...base,
          kind: "idle",
          start: from,
          end,
          running: false,
          elsewhere: false,
          fromYesterday: false,
        });
    }
  }
  for (const span of idle) {
    work = work.flatMap((b) =>
      b.kind === "work" && b.projectId === span.projectId ? without(b, span.start, span.end) : [b],
    );
  }
  return [...work, ...idle].sort((a, b) => a.start - b.start || a.end - b.end);
}

function joins(a: Block, b: Block): boolean {
  return (
    a.kind === b.kind &&
    a.kind !== "idle" &&
    a.projectId === b.projectId &&
    a.targetName === b.targetName &&
    b.start - a.end <= JOIN_GAP_MS &&
    b.start >= a.start
  );
}

/**
 * Local time's offset from UTC in ms: the core's (`offset`, from the overview) when given, else the
 * page's own at `ms`. The core's zone decides what "today" is, so the times are shown in it too.
 */
export function localOffset(ms: number, offset?: number): number {
  return offset ?? -new Date(ms).getTimezoneOffset() * 60_000;
}

/** The local full hour at or before `ms` (zones with half-hour offsets included). */
export function floorHour(ms: number, offset?: number): number {
  const o = localOffset(ms, offset);
  return Math.floor((ms + o) / HOUR_MS) * HOUR_MS - o;
}

/**
 * The day's timeline from the stored sessions: each clipped to [dayStart, now], split into its
 * work and discarded-idle parts, neighbouring pieces of one project joined into one block. The
 * axis runs over whole hours, so that it changes only when now passes a full hour (the running
 * block grows within it; see runningWidth).
 */
export function layoutTimeline(
  sessions: DaySession[],
  dayStart: number,
  now: number,
  offset?: number,
): Timeline {
  const blocks: Block[] = [];
  for (const piece of pieces(sessions, dayStart, now)) {
    const last = blocks[blocks.length - 1];
    if (last && joins(last, piece)) {
      // Whether the block ends running elsewhere is for the piece that ends it to say.
      if (piece.end >= last.end) last.elsewhere = piece.elsewhere;
      last.end = Math.max(last.end, piece.end);
      last.running = last.running || piece.running;
    } else {
      blocks.push({ ...piece });
    }
  }
  const first = blocks.length > 0 ? Math.min(...blocks.map((b) => b.start)) : now;
  const axisStart = Math.max(floorHour(first, offset), floorHour(dayStart, offset));
  const axisEnd = Math.max(axisStart + HOUR_MS, floorHour(now, offset) + HOUR_MS);
  const hours: number[] = [];
  for (let h = axisStart; h < axisEnd; h += HOUR_MS) hours.push(h);
  return { axisStart, axisEnd, hours, blocks };
}

/** A position on the axis in percent. */
export function percentOf(t: Timeline, ms: number): number {
  const span = t.axisEnd - t.axisStart;
  return span > 0 ? ((ms - t.axisStart) / span) * 100 : 0;
}

/** A block's left edge and width in percent of the axis; a running block ends at `now`. */
export function blockBox(
  t: Timeline,
  block: Block,
  now: number,
): { left: number; width: number; end: number } {
  const end = block.running ? Math.min(Math.max(now, block.end), t.axisEnd) : block.end;
  const left = percentOf(t, block.start);
  return { left, width: Math.max(0, percentOf(t, end) - left), end };
}

/** Steps the running block grows by: a thousandth of the axis (under a pixel of the bar), so that
 *  most seconds change nothing on screen and nothing is drawn again. */
export const RUNNING_STEPS = 1000;

/** `now` rounded down to the running block's step on `t`'s axis. */
export function runningNow(t: Timeline, now: number): number {
  const step = (t.axisEnd - t.axisStart) / RUNNING_STEPS;
  return step > 0 ? t.axisStart + Math.floor((now - t.axisStart) / step) * step : now;
}

export interface Slice {
  start: number;
  keyboard: number;
  mouse: number;
}

/**
 * Input counts per 10-minute slice of local time, from axisStart to now. The store keeps counts per
 * session (a session is at most ten minutes long and never spans a full hour): each session's
 * counts are shared among the slices it overlaps in proportion to the time spent in each.
 */
export function activitySlices(
  sessions: DaySession[],
  axisStart: number,
  dayStart: number,
  now: number,
): Slice[] {
  const first = axisStart; // a local full hour: the slices start at local :00, :10, ...
  const slices: Slice[] = [];
  for (let t = first; t < now; t += SLICE_MS) slices.push({ start: t, keyboard: 0, mouse: 0 });
  for (const s of sessions) {
    const end = Math.min(sessionEnd(s, now), now);
    const length = end - s.start;
    if (length <= 0 || (s.keyboardEvents <= 0 && s.mouseEvents <= 0)) continue;
    const from = Math.max(s.start, dayStart, first);
    for (let i = Math.max(0, Math.floor((from - first) / SLICE_MS)); i < slices.length; i++) {
      const slice = slices[i];
      if (slice.start >= end) break;
      const overlap = Math.min(end, slice.start + SLICE_MS) - Math.max(s.start, slice.start);
      if (overlap <= 0) continue;
      const share = overlap / length;
      slice.keyboard += s.keyboardEvents * share;
      slice.mouse += s.mouseEvents * share;
    }
  }
  for (const slice of slices) {
    slice.keyboard = Math.round(slice.keyboard);
    slice.mouse = Math.round(slice.mouse);
  }
  return slices;
}

/** Colours of the projects, by their place in the user's list (stable while the list is). */
export const PROJECT_COLOURS = [
  "#2563eb",
  "#0d9488",
  "#9333ea",
  "#db2777",
  "#ca8a04",
  "#4f46e5",
  "#059669",
  "#c2410c",
];
const OTHER_COLOUR = "#64748b";

export function projectColour(projects: Project[], projectId: string): string {
  const index = projects.findIndex((p) => p.id === projectId);
  return index < 0 ? OTHER_COLOUR : PROJECT_COLOURS[index % PROJECT_COLOURS.length];
}

/** Local "HH:MM". */
export function clock(ms: number, offset?: number): string {
  const d = new Date(ms + localOffset(ms, offset));
  return `${String(d.getUTCHours()).padStart(2, "0")}:${String(d.getUTCMinutes()).padStart(2, "0")}`;
}

/** The local date, e.g. "Tuesday, 15 December 2026" (in the page's language). */
export function longDate(ms: number, offset?: number): string {
  return new Date(ms + localOffset(ms, offset)).toLocaleDateString(undefined, {
    timeZone: "UTC",
    weekday: "long",
    day: "numeric",
    month: "long",
    year: "numeric",
  });
}

/** "1 h 05 min", "12 min", "40 s". */
export function duration(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, "0")} min`;
}

/** What a block says on hover and focus. */
export function blockLabel(block: Block, name: string, end: number, offset?: number): string {
  const what =
    block.kind === "break"
      ? `Break${block.targetName ? `: ${block.targetName}` : ""}`
      : block.kind === "idle"
        ? `Idle time discarded (${name})`
        : name;
  const until = block.running
    ? "now"
    : block.elsewhere
      ? `${clock(end, offset)}, last seen running on another device`
      : clock(end, offset);
  const from = block.fromYesterday
    ? `${clock(block.start, offset)} (since yesterday)`
    : clock(block.start, offset);
  return `${what}, ${from} – ${until}, ${duration(end - block.start)}`;
}

export interface PrivacyLine {
  key: "screenshots" | "windowSamples" | "browserAddresses";
  label: string;
  on: boolean;
  detail: string;
}

/** What is recorded while the timer runs on `project`. */
export function privacyLines(
  facilities: RecordingFacilities | null,
  project: Project | undefined,
): PrivacyLine[] {
  const f = facilities ?? { screenshots: false, windowSamples: false, browserAddresses: false };
  const shotsOn = f.screenshots && project !== undefined && project.screenshotsEnabled;
  const shotDetail = !f.screenshots
    ? "This desktop cannot be captured"
    : !project
      ? "No project selected"
      : project.screenshotsEnabled
        ? `On for ${project.name}`
        : `Off for ${project.name}`;
  return [
    { key: "screenshots", label: "Screenshots", on: shotsOn, detail: shotDetail },
    {
      key: "windowSamples",
      label: "Window samples",
      on: f.windowSamples,
      detail: f.windowSamples ? "Application and window title" : "Not recorded on this desktop",
    },
    {
      key: "browserAddresses",
      label: "Browser addresses",
      on: f.browserAddresses,
      detail: f.browserAddresses
        ? "Through the browser extension, never private windows"
        : "Not recorded",
    },
  ];
}
