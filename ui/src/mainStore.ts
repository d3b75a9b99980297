// State and actions of the main window: the user refresh, sign-in hand-over, project selection,
// timer toggle, totals refresh and permissions check. The views only read these signals.

import { batch, effect, signal, untracked } from "@preact/signals";
import { invoke, listen } from "./bridge";
import {
  isLimitRefusal,
  limitNotice,
  projectKeys,
  rowTime,
  sameTotals,
  toggleFailureText,
} from "./format";
import { logError, logInfo } from "./log";
import { fetchProjects } from "./service";
import type {
  BreakEndedPayload,
  PermissionState,
  TimeUpdatePayload,
  UpdateInfo,
  User,
} from "./types";

export const TOTALS_INTERVAL_MS = 60_000;
/** A duration as the core writes it ("HH:MM:SS", the hours may have more digits). */
const DURATION = /^\d{2,}:\d{2}:\d{2}$/;

export type MainStore = ReturnType<typeof createMainStore>;

/** Shows a modal message box through the shell; the answer comes when it is closed. */
export async function messageBox(message: string, kind: "info" | "warning" | "error" = "warning") {
  try {
    await invoke("dialog:message", { title: "Kelvora", message, kind });
  } catch (err) {
    logError("Failed to show message", err);
  }
}

export function createMainStore() {
  const user = signal<User | null>(null);
  const loading = signal(true);
  const timeText = signal("--:--:--");
  // The project the time text belongs to (the running session's, else the current one).
  let timeProjectId = "";
  // Whether the time text is that project's total of today (everywhere but in a break, whose text
  // counts down).
  let timeIsTotal = false;
  // Whether the totals were read since the break now counting down began.
  let breakTotalsRead = false;
  const projectType = signal("Project");
  const targetName = signal<string | null>(null);
  const timerActive = signal(false);
  const totals = signal<Record<string, string>>({});
  // What the rows show (hours and minutes), kept apart so that the list re-renders once a minute
  // rather than with every new total while a timer runs.
  const rowTimes = signal<Record<string, string>>({});
  const permissionsGranted = signal(true);
  const permissionsShown = signal(false);
  // The user closed the permissions view: it stays away for the rest of this session.
  const permissionsDismissed = signal(false);
  const breakOpen = signal(false);
  // A break has reached its end: the offer to resume the project it was taken from, shown until the
  // timer runs again or the user dismisses it.
  const breakOver = signal<BreakEndedPayload | null>(null);

  // Every user refresh, sign-in, sign-out and project change takes the next generation; a refresh
  // applies its result (and re-sends the user to the core) only while its generation is the
  // newest, so an older refresh can never undo a later change.
  let generation = 0;
  const cleanups: Array<() => void> = [];
  let viewAttached = false;

  /**
   * The stored user is shown as soon as the core hands it over; its project list is fetched
   * behind it (through the core, with the core's current tokens) and replaces the list when it
   * arrives. Resolves once the whole refresh has ended.
   */
  async function userRefresh(): Promise<void> {
    const gen = ++generation;
    let record: User | null;
    try {
      record = await invoke<User | null>("check_auth");
    } catch (err) {
      logError("Auth check failed", err);
      if (gen === generation) loading.value = false;
      return;
    }
    if (gen !== generation) return;
    batch(() => {
      user.value = record;
      loading.value = false;
    });
    const status = timerStatus(gen);
    if (record && record.token) await refreshProjects(record.uuid, gen);
    await status;
  }

  async function timerStatus(gen: number): Promise<void> {
    try {
      const active = await invoke<boolean>("get_timer_status");
      if (gen === generation) timerActive.value = active;
    } catch (err) {
      logError("Failed to fetch timer status", err);
    }
  }

  /** The fresh project list for the held user `uuid`, stored in the core with its selection. */
  async function refreshProjects(uuid: string, gen: number): Promise<void> {
    try {
      const projects = (await fetchProjects()).map(projectKeys);
      const held = user.value;
      if (gen !== generation || !held || held.uuid !== uuid) return;
      // The record held now (a project chosen meanwhile stays chosen) with the fresh list; the
      // core keeps the tokens it holds when the record's have been renewed since.
      const next = { ...held, projects };
      user.value = next;
      await invoke("login", { user: next });
    } catch (err) {
      logError("Failed to refresh projects in background", err);
    }
  }

  /** The sign-in view hands over the user it stored in the core. */
  function signedIn(record: User): void {
    generation++;
    batch(() => {
      user.value = record;
      loading.value = false;
    });
  }

  /** The name of the user's current project (the one the core tracks), if it is in the list. */
  function currentName(): string | null {
    const held = user.value;
    return held?.projects.find((p) => p.id === held.current_project_id)?.name ?? null;
  }

  /** The core has made `projectId` the current project: the record follows it. */
  function followCurrent(projectId: string): void {
    if (user.value && user.value.current_project_id !== projectId) {
      user.value = { ...user.value, current_project_id: projectId };
    }
  }

  async function selectProject(projectId: string): Promise<void> {
    if (!user.value) return;
    generation++;
    try {
      await invoke("set_current_project", { projectId });
    } catch (err) {
      logError("Failed to set project", err);
      // A limit refusal comes after the switch: the project is current and the timer has stopped.
      if (!isLimitRefusal(err)) return;
      followCurrent(projectId);
      await messageBox(limitNotice(err, currentName()), "error");
      return;
    }
    followCurrent(projectId);
    try {
      const state = await invoke<PermissionState>("check_permissions");
      if ((!state.accessibility || !state.screenRecording) && !permissionsDismissed.value) {
        permissionsShown.value = true;
      }
    } catch (err) {
      logError("Failed to set project", err);
    }
  }

  /** "Not now" in the permissions view: hidden until the next start of the app. */
  function dismissPermissions(): void {
    batch(() => {
      permissionsDismissed.value = true;
      permissionsShown.value = false;
    });
  }

  async function toggleTimer(): Promise<void> {
    const active = timerActive.value;
    if (!active && !permissionsGranted.value) return;
    try {
      await invoke(active ? "stop_timer" : "start_timer");
    } catch (err) {
      logError("Failed to toggle timer", err);
      await messageBox(toggleFailureText(err, currentName()), "error");
    }
  }

  /** "Resume" on the break-over offer: the timer starts on the project the break was taken from. */
  async function resumeAfterBreak(): Promise<void> {
    const offer = breakOver.value;
    if (!offer?.projectId) return;
    breakOver.value = null;
    try {
      await invoke("resume_after_break", { projectId: offer.projectId });
    } catch (err) {
      logError("Failed to resume after the break", err);
      await messageBox(toggleFailureText(err, offer.projectName), "error");
    }
  }

  async function logout(): Promise<void> {
    generation++;
    try {
      await invoke("logout");
    } catch (err) {
      logError("Failed to log out", err);
      return;
    }
    await userRefresh();
  }

  async function projectTotal(project: { id: string; name: string }): Promise<string> {
    try {
      return await invoke<string>("get_project_today_total", { projectId: project.id });
    } catch (err) {
      logError("Failed to fetch time for project", err, project.name);
      return "00:00:00";
    }
  }

  function showTotals(next: Record<string, string>): void {
    const rows: Record<string, string> = {};
    for (const [id, total] of Object.entries(next)) rows[id] = rowTime(total);
    batch(() => {
      if (!sameTotals(totals.value, next)) totals.value = next;
      if (!sameTotals(rowTimes.value, rows)) rowTimes.value = rows;
    });
  }

  /** Every project's total, one after another in the record's order. */
  async function totalsRefresh(): Promise<void> {
    const held = user.value;
    if (!held) return;
    const next: Record<string, string> = {};
    for (const project of held.projects) next[project.id] = await projectTotal(project);
    showTotals(next);
  }

  /**
   * A new time text: only the total of the project it belongs to can have moved since the last
   * refresh (the others change through the 60-second refresh and a new user record). Outside a
   * break the core's text for the current project is that total already, as
   * `get_project_today_total` formats it: the second's refresh then needs no call. A break's
   * countdown moves no total.
   */
  async function tickRefresh(): Promise<void> {
    const held = user.value;
    if (!timeIsTotal) {
      // A break counts toward no project, so no total moves while it counts down: its first second
      // reads them once (the work it interrupted has just ended), the 60-second refresh the rest.
      if (breakTotalsRead) return;
      breakTotalsRead = true;
      await totalsRefresh();
      return;
    }
    breakTotalsRead = false;
    const project = held?.projects.find((p) => p.id === timeProjectId);
    if (!held || !project || !(project.id in totals.value)) {
      await totalsRefresh();
      return;
    }
    const text = timeText.value;
    if (timeIsTotal && project.id === held.current_project_id && DURATION.test(text)) {
      showTotals({ ...totals.value, [project.id]: text });
      return;
    }
    const total = await projectTotal(project);
    if (user.value !== held) return; // a new record has its own full refresh
    showTotals({ ...totals.value, [project.id]: total });
  }

  async function permissionsCheck(): Promise<void> {
    try {
      const state = await invoke<PermissionState>("check_permissions");
      logInfo("Permissions status:", state.accessibility, state.screenRecording);
      const granted = state.accessibility && state.screenRecording;
      batch(() => {
        permissionsGranted.value = granted;
        if (granted) permissionsShown.value = false;
        else if (user.value?.current_project_id && !permissionsDismissed.value) {
          permissionsShown.value = true;
        }
      });
    } catch (err) {
      logError("Failed to check permissions status", err);
    }
  }

  async function updateCheck(): Promise<void> {
    logInfo("Checking for updates");
    try {
      const update = await invoke<UpdateInfo | null>("updater:check");
      if (!update) {
        logInfo("No update found.");
        return;
      }
      logInfo("Update to " + update.version + " available!");
      await invoke("updater:install");
      await invoke("app:restart");
    } catch (err) {
      logError("Update failed", err);
    }
  }

  /** The main window's start: update check in the background, first refresh, the two listeners. */
  async function start(): Promise<void> {
    void updateCheck();
    const refresh = userRefresh();
    for (const event of ["request-login", "logout-user"]) {
      cleanups.push(await listen(event, () => void userRefresh()));
    }
    await refresh;
  }

  /** Called when the main view first appears; its listeners and schedule live with the document. */
  async function attachView(): Promise<void> {
    if (viewAttached) return;
    viewAttached = true;
    cleanups.push(
      await listen<TimeUpdatePayload>("time-update", (p) => {
        timeProjectId = p.projectId;
        timeIsTotal = p.projectType !== "WorkBreakPolicy";
        batch(() => {
          timeText.value = p.time;
          projectType.value = p.projectType;
          targetName.value = p.targetName;
        });
      }),
      await listen<boolean>("timer-active", (active) => {
        batch(() => {
          timerActive.value = active === true;
          if (active === true) breakOver.value = null;
        });
      }),
      await listen<string>(
        "limit-reached",
        (text) => void messageBox(limitNotice(String(text), currentName()), "warning"),
      ),
      await listen<BreakEndedPayload>("break-ended", (payload) => {
        breakOver.value = payload;
      }),
      await listen<string>("project-changed", (projectId) => {
        if (typeof projectId === "string") followCurrent(projectId);
      }),
    );
    const timer = setInterval(() => {
      void totalsRefresh();
      void permissionsCheck();
    }, TOTALS_INTERVAL_MS);
    cleanups.push(() => clearInterval(timer));
    // A totals refresh and a permissions check follow every change of the held user. The time text
    // changes each second while a timer or a break runs: a new text refreshes only its own
    // project's total, and checks the permissions only while they are missing (to see them granted
    // at once); granted ones are checked again on the 60-second schedule.
    let refreshedFor: User | null = null;
    cleanups.push(
      effect(() => {
        const held = user.value;
        void timeText.value;
        if (!held) return;
        untracked(() => {
          const newUser = held !== refreshedFor;
          refreshedFor = held;
          void (newUser ? totalsRefresh() : tickRefresh());
          if (newUser || !permissionsGranted.value) void permissionsCheck();
        });
      }),
    );
  }

  function dispose(): void {
    for (const cleanup of cleanups.splice(0)) cleanup();
    viewAttached = false;
  }

  return {
    user,
    loading,
    timeText,
    projectType,
    targetName,
    timerActive,
    totals,
    rowTimes,
    permissionsGranted,
    permissionsShown,
    permissionsDismissed,
    dismissPermissions,
    breakOpen,
    breakOver,
    userRefresh,
    signedIn,
    selectProject,
    toggleTimer,
    resumeAfterBreak,
    logout,
    totalsRefresh,
    permissionsCheck,
    start,
    attachView,
    dispose,
  };
}
