// "Today": what the app recorded today, in the main window's right-hand area. Everything comes
// from the local store through `get_today_overview`; the totals are the left column's own.

import { type ReadonlySignal, type Signal, useComputed, useSignal } from "@preact/signals";
import { useEffect, useMemo } from "preact/hooks";
import {
  type Block,
  blockBox,
  blockLabel,
  clock,
  longDate,
  percentOf,
  privacyLines,
  projectColour,
  type Timeline,
} from "../dayLayout";
import { createDayStore, type DayStore } from "../dayStore";
import { currentProject } from "../format";
import type { MainStore } from "../mainStore";
import type { Project } from "../types";
import { PermissionsView } from "./PermissionsView";

type Props = { store: MainStore; day: DayStore };

function projectName(projects: Project[], id: string): string {
  return projects.find((p) => p.id === id)?.name ?? "Other project";
}

function blockClass(block: Block): string {
  return `day-block day-block-${block.kind}${block.running ? " running" : ""}${block.elsewhere ? " elsewhere" : ""}`;
}

/** One block of the timeline; the hovered or focused one is described under the bar. */
function BlockView({
  block,
  timeline,
  projects,
  now,
  offset,
  detail,
}: {
  block: Block;
  timeline: Timeline;
  projects: Project[];
  now: number;
  offset: number | undefined;
  detail: Signal<string>;
}) {
  const box = blockBox(timeline, block, now);
  const name = block.kind === "break" ? "Break" : projectName(projects, block.projectId);
  const label = blockLabel(block, name, box.end, offset);
  const colour = block.kind === "work" ? projectColour(projects, block.projectId) : undefined;
  return (
    <button
      type="button"
      class={blockClass(block)}
      style={{ left: `${box.left}%`, width: `${box.width}%`, background: colour }}
      aria-label={label}
      title={label}
      onMouseEnter={() => (detail.value = label)}
      onFocus={() => (detail.value = label)}
      onMouseLeave={() => (detail.value = "")}
      onBlur={() => (detail.value = "")}
    />
  );
}

/** The running block alone follows the clock: the rest of the timeline stays as it was drawn. */
function RunningBlock(props: {
  block: Block;
  timeline: Timeline;
  projects: Project[];
  now: ReadonlySignal<number>;
  offset: number | undefined;
  detail: Signal<string>;
}) {
  return <BlockView {...props} now={props.now.value} />;
}

function TimelineCard({ store, day }: Props) {
  const detail = useSignal("");
  const timeline = day.timeline.value;
  const projects = store.user.value?.projects ?? [];
  if (!timeline) return null;
  const labelEvery = timeline.hours.length > 8 ? 2 : 1;
  return (
    <section class="day-card day-timeline" aria-label="Timeline">
      <div class="day-bar">
        {timeline.hours.map((h) => (
          <span key={h} class="day-hour-line" style={{ left: `${percentOf(timeline, h)}%` }} />
        ))}
        {timeline.blocks.map((b) =>
          b.running ? (
            <RunningBlock
              key={`${b.kind}-${b.start}`}
              block={b}
              timeline={timeline}
              projects={projects}
              now={day.runningEnd}
              offset={day.offset.value}
              detail={detail}
            />
          ) : (
            <BlockView
              key={`${b.kind}-${b.start}`}
              block={b}
              timeline={timeline}
              projects={projects}
              now={b.end}
              offset={day.offset.value}
              detail={detail}
            />
          ),
        )}
      </div>
      <div class="day-hours" aria-hidden="true">
        {timeline.hours.map((h, i) =>
          i % labelEvery === 0 ? (
            <span key={h} style={{ left: `${percentOf(timeline, h)}%` }}>
              {clock(h, day.offset.value)}
            </span>
          ) : null,
        )}
      </div>
      <div class="day-detail" aria-live="polite">
        {detail.value ||
          (timeline.blocks.length === 0
            ? "Nothing tracked yet today."
            : "Point at a block for its details.")}
      </div>
      <div class="day-legend" aria-hidden="true">
        <span>
          <i class="day-key day-key-work" /> Work
        </span>
        <span>
          <i class="day-key day-block-break" /> Break
        </span>
        <span>
          <i class="day-key day-block-idle" /> Idle time discarded
        </span>
      </div>
    </section>
  );
}

/** Today's total per project: the left column's own figures (hours and minutes). */
function TotalsCard({ store }: { store: MainStore }) {
  const user = store.user.value;
  const times = store.rowTimes.value;
  if (!user) return null;
  const minutes = (text: string | undefined) => {
    const [h, m] = (text ?? "0:00").split(":").map(Number);
    return (h || 0) * 60 + (m || 0);
  };
  const rows = user.projects
    .map((p) => ({ p, text: times[p.id], mins: minutes(times[p.id]) }))
    .filter((r) => r.mins > 0);
  const most = Math.max(1, ...rows.map((r) => r.mins));
  return (
    <section class="day-card day-totals">
      <h3 class="day-card-title">Projects today</h3>
      {rows.length === 0 ? (
        <p class="day-empty">No time on any project yet.</p>
      ) : (
        <ul class="day-total-rows">
          {rows.map(({ p, text, mins }) => (
            <li key={p.id} class="day-total-row">
              <i class="day-swatch" style={{ background: projectColour(user.projects, p.id) }} />
              <span class="day-total-name" title={p.name}>
                {p.name}
              </span>
              <span class="day-total-time">{text}</span>
              <span class="day-total-bar">
                <span
                  style={{
                    width: `${(mins / most) * 100}%`,
                    background: projectColour(user.projects, p.id),
                  }}
                />
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ActivityCard({ day }: { day: DayStore }) {
  const slices = day.slices.value;
  const offset = day.offset.value;
  const most = Math.max(1, ...slices.map((s) => s.keyboard + s.mouse));
  return (
    <section class="day-card day-activity">
      <h3 class="day-card-title">Activity per 10 minutes</h3>
      {slices.length === 0 ? (
        <p class="day-empty">No input counted yet.</p>
      ) : (
        <div class="day-slices" role="list">
          {slices.map((s) => {
            const text = `${clock(s.start, offset)}–${clock(s.start + 600_000, offset)}: ${s.keyboard} keys, ${s.mouse} mouse events`;
            return (
              <span key={s.start} class="day-slice" role="listitem" title={text} aria-label={text}>
                <span style={{ height: `${((s.keyboard + s.mouse) / most) * 100}%` }} />
              </span>
            );
          })}
        </div>
      )}
    </section>
  );
}

function ScreenshotCard({ day }: { day: DayStore }) {
  const shot = day.overview.value?.lastScreenshot ?? null;
  return (
    <section class="day-card day-shot">
      <h3 class="day-card-title">
        {shot ? `Last screenshot at ${clock(shot.takenAt, day.offset.value)}` : "Last screenshot"}
      </h3>
      {shot ? (
        <div class="day-shot-body">
          <img class="day-thumb" src={shot.thumbnail} alt="Today's last screenshot" />
          <span class={shot.uploaded ? "day-badge uploaded" : "day-badge waiting"}>
            {shot.uploaded ? "Uploaded" : "Waiting for upload"}
          </span>
        </div>
      ) : (
        <p class="day-empty">No screenshot taken today.</p>
      )}
    </section>
  );
}

function SampleCard({ day }: { day: DayStore }) {
  const sample = day.overview.value?.lastSample ?? null;
  return (
    <section class="day-card day-sample">
      <h3 class="day-card-title">
        {sample
          ? `Last window sample at ${clock(sample.takenAt, day.offset.value)}`
          : "Last window sample"}
      </h3>
      {sample ? (
        <dl class="day-fields">
          <dt>Application</dt>
          <dd title={sample.appName}>{sample.appName || "—"}</dd>
          <dt>Title</dt>
          <dd title={sample.windowTitle}>{sample.windowTitle || "—"}</dd>
          <dt>Address</dt>
          <dd title={sample.url ?? ""}>{sample.url ?? "—"}</dd>
        </dl>
      ) : (
        <p class="day-empty">No window sampled today.</p>
      )}
    </section>
  );
}

function PrivacyCard({ store, day }: Props) {
  const shown = useSignal(false);
  const lines = privacyLines(
    day.overview.value?.recording ?? null,
    currentProject(store.user.value),
  );
  return (
    <section class="day-card day-privacy">
      <h3 class="day-card-title">Recorded while the timer runs</h3>
      <ul class="day-privacy-rows">
        {lines.map((l) => (
          <li key={l.key} class={l.on ? "on" : "off"}>
            <span class="day-state">{l.on ? "On" : "Off"}</span>
            <span class="day-privacy-label">{l.label}</span>
            <span class="day-privacy-detail">{l.detail}</span>
          </li>
        ))}
      </ul>
      <button type="button" class="day-link" onClick={() => (shown.value = true)}>
        Permissions…
      </button>
      {shown.value && (
        <PermissionsView onGranted={() => undefined} onDismiss={() => (shown.value = false)} />
      )}
    </section>
  );
}

/** The right-hand area of the main view. */
export function DayView({ store }: { store: MainStore }) {
  const day = useMemo(() => createDayStore(store), [store]);
  useEffect(() => day.attach(), [day]);
  const today = useComputed(() => {
    const o = day.overview.value;
    return o ? longDate(o.dayStart, day.offset.value) : "";
  });
  return (
    <div class="workspace day" aria-label="Today">
      <header class="day-head">
        <h2 class="day-title">Today</h2>
        <span class="day-date">{today.value}</span>
      </header>
      <TimelineCard store={store} day={day} />
      <div class="day-grid">
        <TotalsCard store={store} />
        <ActivityCard day={day} />
        <ScreenshotCard day={day} />
        <SampleCard day={day} />
        <PrivacyCard store={store} day={day} />
      </div>
    </div>
  );
}
