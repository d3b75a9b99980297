import { useComputed, useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import {
  currentProject,
  dayTotal,
  heading,
  limitNear,
  limitText,
  pillTime,
  rowTime,
  shownProjects,
} from "../format";
import type { MainStore } from "../mainStore";
import { BreakDialog } from "./BreakDialog";
import { DayView } from "./DayView";
import { ClockIcon, LogoutIcon, PlayIcon, SearchIcon, StopIcon } from "./icons";
import { PermissionsView } from "./PermissionsView";

type StoreProps = { store: MainStore };

/** The running-time pill: the only part that follows every "time-update". */
export function TimePill({ store }: StoreProps) {
  const text = pillTime(store.timeText.value);
  // The width follows the text's length only (the digits are monospaced): see .time-pill.
  return (
    <div class="time-pill" style={{ "--chars": text.length }}>
      {text}
    </div>
  );
}

function BreakSlot({ store }: StoreProps) {
  const show = store.timerActive.value && store.projectType.value === "Project";
  return (
    <div class="break-slot">
      {show && (
        <button
          class="break-button"
          type="button"
          title="Take a break"
          aria-label="Take a break"
          onClick={() => (store.breakOpen.value = true)}
        >
          <ClockIcon size={16} />
        </button>
      )}
    </div>
  );
}

function Heading({ store }: StoreProps) {
  const text = useComputed(() =>
    heading(store.projectType.value, store.targetName.value, currentProject(store.user.value)),
  );
  return (
    <h2 class="timer-heading" title={text.value}>
      {text.value}
    </h2>
  );
}

function ToggleButton({ store }: StoreProps) {
  const active = store.timerActive.value;
  const enabled = active || store.permissionsGranted.value;
  const look = active ? "toggle-stop" : enabled ? "toggle-play" : "toggle-off";
  return (
    <button
      class={`toggle ${look}`}
      type="button"
      disabled={!enabled}
      aria-label={active ? "Stop timer" : "Start timer"}
      onClick={() => void store.toggleTimer()}
    >
      {active ? <StopIcon size={18} /> : <PlayIcon size={20} />}
    </button>
  );
}

function LimitLine({ store }: StoreProps) {
  const left = useComputed(() => {
    const project = currentProject(store.user.value);
    return limitText(project, project ? store.totals.value[project.id] : undefined);
  });
  // Amber from 80 % of a limit on, when the desktop is warned too.
  const near = useComputed(() => {
    const project = currentProject(store.user.value);
    return limitNear(project, project ? store.totals.value[project.id] : undefined);
  });
  const right = useComputed(() => "TODAY: " + dayTotal(store.totals.value));
  return (
    <div class={near.value ? "limit-line limit-near" : "limit-line"}>
      <span>{left.value}</span>
      <span>{right.value}</span>
    </div>
  );
}

/** After a break has ended: the offer to resume the project it was taken from. */
function BreakOverOffer({ store }: StoreProps) {
  const offer = store.breakOver.value;
  if (!offer) return null;
  const what = offer.breakName ? `${offer.breakName} has ended.` : "Your break has ended.";
  return (
    <div class="break-over" role="status">
      <div class="break-over-title">Break over</div>
      <div class="break-over-text">
        {offer.projectName ? `${what} Resume tracking ${offer.projectName}?` : what}
      </div>
      <div class="break-over-buttons">
        <button type="button" class="btn-secondary" onClick={() => (store.breakOver.value = null)}>
          Dismiss
        </button>
        {offer.projectId && (
          <button type="button" class="btn-primary" onClick={() => void store.resumeAfterBreak()}>
            Resume
          </button>
        )}
      </div>
    </div>
  );
}

function ProjectList({ store }: StoreProps) {
  const search = useSignal("");
  // The order shown when the pointer came over the list, kept until it leaves.
  const held = useSignal<string[] | null>(null);
  const user = store.user.value;
  const times = store.rowTimes.value;
  if (!user) return null;
  const rows = shownProjects(user.projects, user.current_project_id, search.value, held.value);
  return (
    <div class="projects">
      <div class="search">
        <SearchIcon size={14} class="search-icon" />
        <input
          class="search-field"
          type="search"
          placeholder="Search projects"
          value={search.value}
          onInput={(e) => (search.value = e.currentTarget.value)}
        />
      </div>
      <div class="projects-header">My Projects</div>
      <ul
        class="project-rows"
        onMouseEnter={() => (held.value = rows.map((p) => p.id))}
        onMouseLeave={() => (held.value = null)}
      >
        {rows.map((p) => {
          const current = p.id === user.current_project_id;
          return (
            <li key={p.id}>
              <button
                type="button"
                class={current ? "project-row current" : "project-row"}
                title={p.name}
                onClick={() => void store.selectProject(p.id)}
              >
                <span class="project-dot" />
                <span class="project-name">{p.name}</span>
                <span class="project-time">{times[p.id] ?? rowTime(undefined)}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function Footer({ store }: StoreProps) {
  const name = store.user.value?.name ?? "";
  return (
    <footer class="footer">
      <div class="avatar">{name.charAt(0).toUpperCase()}</div>
      <div class="footer-user">
        <div class="footer-name">{name}</div>
        <div class="footer-plan">Free Plan</div>
      </div>
      <button
        class="logout-button"
        type="button"
        title="Logout"
        aria-label="Logout"
        onClick={() => void store.logout()}
      >
        <LogoutIcon size={16} />
      </button>
    </footer>
  );
}

function Overlays({ store }: StoreProps) {
  const user = store.user.value;
  return (
    <>
      {store.permissionsShown.value && (
        <PermissionsView
          onGranted={() => {
            store.permissionsGranted.value = true;
            store.permissionsShown.value = false;
          }}
          onDismiss={store.dismissPermissions}
        />
      )}
      {store.breakOpen.value && user?.current_project_id && (
        <BreakDialog
          projectId={user.current_project_id}
          onClose={() => (store.breakOpen.value = false)}
          onStarted={() => (store.timerActive.value = true)}
        />
      )}
    </>
  );
}

/** The signed-in view. Each part reads only the signals it shows, so that a "time-update"
 *  re-renders the time pill and nothing else. */
export function MainView({ store }: StoreProps) {
  useEffect(() => {
    void store.attachView();
  }, [store]);
  return (
    <div class="main">
      <aside class="sidebar">
        <section class="timer-block">
          <BreakSlot store={store} />
          <TimePill store={store} />
          <Heading store={store} />
          <ToggleButton store={store} />
          <LimitLine store={store} />
          <BreakOverOffer store={store} />
        </section>
        <ProjectList store={store} />
        <Footer store={store} />
      </aside>
      <DayView store={store} />
      <Overlays store={store} />
    </div>
  );
}
