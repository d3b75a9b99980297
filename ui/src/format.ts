// Pure view logic: the texts the views show, derived from the state they hold.

import type { BreakPolicy, Project, User } from "./types";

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

/** The left half of the limit line, e.g. "12.50 / 40 hrs", or "NO LIMITS". */
export function limitText(project: Project | undefined): string {
  const weekly = project?.weeklyLimitHours;
  if (weekly === undefined || weekly === null || weekly === 0) return "NO LIMITS";
  const booked = project?.totalHoursThisWeek ?? 0;
  return `${booked.toFixed(2)} / ${String(weekly)} hrs`;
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

/** The message box after a refused start or stop. */
export function toggleFailureText(err: unknown): string {
  const text = typeof err === "string" ? err : err instanceof Error ? err.message : String(err);
  if (typeof err === "string" && err.includes("limit reached")) return err;
  return `Failed to toggle timer: ${text}`;
}

export function signInDisabled(email: string, password: string, busy: boolean): boolean {
  return busy || email === "" || password === "";
}

export function idleMinutes(seconds: number): string {
  return `${Math.floor(seconds / 60)} minutes`;
}

export function idleProjectName(user: User | null): string {
  const project = user?.projects.find((p) => p.id === user.current_project_id);
  return project ? project.name : "-";
}

export function availablePolicies(policies: BreakPolicy[], usedIds: string[]): BreakPolicy[] {
  const used = new Set(usedIds);
  return policies.filter((p) => !used.has(p.id));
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
