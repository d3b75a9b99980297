// Pure view logic: the texts the views show, derived from the state they hold.

import type { BreakPolicy, Project, UploadProgress, UploadUnfinished, User } from "./types";

export const NO_TIME = "--:--:--";

/** The time pill: "--:--:--" is shown as "00:00:00". */
export function pillTime(time: string): string {
  return time === NO_TIME ? "00:00:00" : time;
}

/** The project whose id is the user's current one, else the first project (heading, limits). */
export function currentProject(user: User | null): Project | undefined {
  if (!user) return undefined;
  return user.projects.find((p) => p.id === user.current_project_id) ?? user.projects[0];
}

/** The list order: the current project first, the others in the record's order; filtered by name. */
export function orderedProjects(
  projects: Project[],
  currentId: string | null,
  search = "",
): Project[] {
  const needle = search.trim().toLowerCase();
  const shown = needle ? projects.filter((p) => p.name.toLowerCase().includes(needle)) : projects;
  const current = shown.find((p) => p.id === currentId);
  return current ? [current, ...shown.filter((p) => p !== current)] : [...shown];
}

/**
 * The rows as shown. While the pointer is over the list, `held` holds the ids in the order shown
 * when it came in, and the rows keep that order (a row never moves under a pointer that may click
 * again); projects new since then follow. Without `held`, the order of `orderedProjects`.
 */
export function shownProjects(
  projects: Project[],
  currentId: string | null,
  search: string,
  held: string[] | null,
): Project[] {
  const ordered = orderedProjects(projects, currentId, search);
  if (!held) return ordered;
  const rank = new Map(held.map((id, i) => [id, i]));
  const known = ordered.filter((p) => rank.has(p.id));
  known.sort((a, b) => rank.get(a.id)! - rank.get(b.id)!);
  return [...known, ...ordered.filter((p) => !rank.has(p.id))];
}

export function heading(
  projectType: string,
  targetName: string | null,
  project: Project | undefined,
): string {
  if (projectType === "WorkBreakPolicy") return targetName || "Break";
  return project ? project.name : "Select Project";
}

/** Seconds of a "HH:MM:SS" total, or 0 when it does not read as one. */
function totalSeconds(total: string | undefined): number {
  const parts = (total ?? "").split(":");
  if (parts.length !== 3) return 0;
  const [h, m, s] = parts.map(Number);
  return [h, m, s].every(Number.isFinite) ? h * 3600 + m * 60 + s : 0;
}

/**
 * The left half of the limit line: a weekly limit as "12.50 / 40 hrs"; else a daily limit with
 * today's hours of the project (`todayTotal`, "HH:MM:SS") as "1.25 / 2 hrs today"; else "NO LIMITS".
 */
export function limitText(project: Project | undefined, todayTotal?: string): string {
  const weekly = project?.weeklyLimitHours;
  if (weekly !== undefined && weekly !== null && weekly !== 0) {
    const booked = project?.totalHoursThisWeek ?? 0;
    return `${booked.toFixed(2)} / ${String(weekly)} hrs`;
  }
  const daily = project?.dailyLimitHours;
  if (daily === undefined || daily === null) return "NO LIMITS";
  const today = totalSeconds(todayTotal) / 3600;
  return `${today.toFixed(2)} / ${String(daily)} hrs today`;
}

/** The share of a limit at which the limit line turns amber (the desktop is warned at the same share). */
export const LIMIT_WARNING_SHARE = 0.8;

/**
 * The largest share used of the project's limits: today's hours (`todayTotal`, "HH:MM:SS") of its
 * daily limit, and the week's hours the line shows of its weekly limit; a limit of 0 counts as used
 * up. Null without limits.
 */
export function limitShare(project: Project | undefined, todayTotal?: string): number | null {
  const shares: number[] = [];
  const share = (used: number, limit: number) => (limit > 0 ? used / limit : Infinity);
  const daily = project?.dailyLimitHours;
  if (daily !== undefined && daily !== null) {
    shares.push(share(totalSeconds(todayTotal) / 3600, daily));
  }
  const weekly = project?.weeklyLimitHours;
  if (weekly !== undefined && weekly !== null) {
    shares.push(share(project?.totalHoursThisWeek ?? 0, weekly));
  }
  return shares.length === 0 ? null : Math.max(...shares);
}

/** Whether the limit line warns: 80 % or more of a limit is used. */
export function limitNear(project: Project | undefined, todayTotal?: string): boolean {
  const used = limitShare(project, todayTotal);
  return used !== null && used >= LIMIT_WARNING_SHARE;
}

/**
 * A limit text of the core ("Daily limit reached for this project") with the project it concerns
 * and when the limit resets: "Daily limit reached for this project (Alpha). It resets tomorrow."
 * Other texts are returned as they are.
 */
export function limitNotice(text: string, projectName?: string | null): string {
  const resets = text.startsWith("Daily limit")
    ? "tomorrow"
    : text.startsWith("Weekly limit")
      ? "next week"
      : null;
  if (!resets) return text;
  const named = projectName ? `${text} (${projectName}).` : `${text}.`;
  return `${named} It resets ${resets}.`;
}

/** Whether a refusal of the core is a limit text. */
export function isLimitRefusal(err: unknown): err is string {
  return typeof err === "string" && err.includes("limit reached");
}

/** A row's time: the first two fields of the project's total ("01:30"), or "0:00" without one. */
export function rowTime(total: string | undefined): string {
  if (total === undefined) return "0:00";
  return total.split(":").slice(0, 2).join(":");
}

/** The sum of today's totals as whole hours and two-digit minutes ("1:02"). */
export function dayTotal(totals: Record<string, string>): string {
  let seconds = 0;
  for (const value of Object.values(totals)) {
    const parts = value.split(":");
    if (parts.length !== 3) continue;
    const [h, m, s] = parts.map(Number);
    if (![h, m, s].every(Number.isFinite)) continue;
    seconds += h * 3600 + m * 60 + s;
  }
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return `${hours}:${String(minutes).padStart(2, "0")}`;
}

export function sameTotals(a: Record<string, string>, b: Record<string, string>): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && a[k] === b[k]);
}

/** The message box after a refused start or stop; a limit names `projectName`. */
export function toggleFailureText(err: unknown, projectName?: string | null): string {
  const text = typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
  if (isLimitRefusal(err)) return limitNotice(err, projectName);
  return `Failed to toggle timer: ${text}`;
}

export function signInDisabled(email: string, password: string, busy: boolean): boolean {
  return busy || email === "" || password === "";
}

export function idleMinutes(seconds: number): string {
  return `${Math.floor(seconds / 60)} minutes`;
}

/** The project line of the idle window: the project the gap belongs to, as the core names it,
 *  else the user's current project; "-" without either. */
export function idleProjectName(
  user: User | null,
  gapProject?: { id: string; name: string | null } | null,
): string {
  if (gapProject) {
    return gapProject.name ?? user?.projects.find((p) => p.id === gapProject.id)?.name ?? "-";
  }
  return currentProjectName(user);
}

function currentProjectName(user: User | null): string {
  const project = user?.projects.find((p) => p.id === user.current_project_id);
  return project ? project.name : "-";
}

export function availablePolicies(policies: BreakPolicy[], usedIds: string[]): BreakPolicy[] {
  const used = new Set(usedIds);
  return policies.filter((p) => !used.has(p.id));
}

/** A break taken today and how long it lasted, as `get_break_usage` answers. */
export interface BreakUsage {
  policyId: string;
  seconds: number;
}

/** How long a taken break lasted: "45 s", "4 min". */
export function breakTakenText(seconds: number): string {
  if (seconds < 60) return `${Math.max(0, Math.floor(seconds))} s`;
  return `${Math.round(seconds / 60)} min`;
}

/** A used policy's entry: "Coffee (15m, Paid) - used, 4 min". */
export function usedPolicyLabel(p: BreakPolicy, seconds: number): string {
  return `${policyLabel(p)} - used, ${breakTakenText(seconds)}`;
}

export function policyLabel(p: BreakPolicy): string {
  return `${p.name} (${p.duration}m, ${p.paid ? "Paid" : "Unpaid"})`;
}

/** The user record handed to `login` after a password sign-in. */
export function assembleUser(
  answer: {
    account: { id: string; name: string; email: string };
    credentials: { access: { token: string }; refresh: { token: string } };
  },
  projects: Project[],
): User {
  return {
    name: answer.account.name,
    email: answer.account.email,
    token: answer.credentials.access.token,
    refresh_token: answer.credentials.refresh.token,
    projects,
    uuid: answer.account.id,
    current_project_id: projects.length > 0 ? projects[0].id : null,
  };
}

/** A project cut down to the six keys the core stores, as the user refresh sends it. */
export function projectKeys(p: Project): Project {
  return {
    id: p.id,
    name: p.name,
    weeklyLimitHours: p.weeklyLimitHours ?? null,
    dailyLimitHours: p.dailyLimitHours ?? null,
    screenshotsEnabled: p.screenshotsEnabled,
    totalHoursThisWeek: p.totalHoursThisWeek ?? null,
  };
}

/** The progress line of "Upload & Quit". */
export function uploadProgressText(progress: UploadProgress | null): string {
  if (!progress || progress.total === 0) return "Uploading...";
  return `Uploaded ${progress.done} of ${progress.total} screenshots`;
}

/** What the pending-uploads window says when the upload could not deliver everything. */
export function quitProblemText(report: UploadUnfinished): string {
  const n = report.remaining;
  const left = n === null ? "Some screenshots" : n === 1 ? "1 screenshot" : `${n} screenshots`;
  const verb = n === 1 ? "is" : "are";
  const why = report.timedOut
    ? "The upload did not finish in time."
    : "The upload could not finish: the service cannot be reached or refused them.";
  return `${why} ${left} ${verb} still waiting. If you quit now, they stay on this computer and upload at the next start.`;
}
