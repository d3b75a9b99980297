// State of the day view: today's overview from the core, fetched when the data can have changed
// (the view appears, the user record or the timer state changes, and once a minute), and the
// clock the running block grows with, moved by the existing "time-update" only.

import { computed, effect, signal } from "@preact/signals";
import { invoke } from "./bridge";
import { activitySlices, floorHour, layoutTimeline, runningNow } from "./dayLayout";
import { logError } from "./log";
import { TOTALS_INTERVAL_MS, type MainStore } from "./mainStore";
import type { TodayOverview } from "./types";

export type DayStore = ReturnType<typeof createDayStore>;

export function createDayStore(main: MainStore) {
  const overview = signal<TodayOverview | null>(null);
  // The core's clock minus the page's, from the last answer: the running block ends at the core's now.
  let skew = 0;
  const now = signal(Date.now());
  // The layout changes with the data and when now passes a full hour, never with each second.
  const offset = computed(() => {
    const o = overview.value;
    return o && typeof o.utcOffsetMinutes === "number" ? o.utcOffsetMinutes * 60_000 : undefined;
  });
  const hour = computed(() => floorHour(now.value, offset.value));
  const timeline = computed(() => {
    const o = overview.value;
    if (!o) return null;
    return layoutTimeline(o.sessions, o.dayStart, Math.max(o.now, hour.value), offset.value);
  });
  // What the running block is drawn up to: moves only by a step under a pixel of the bar.
  const runningEnd = computed(() => {
    const t = timeline.value;
    return t ? runningNow(t, now.value) : now.value;
  });
  const slices = computed(() => {
    const o = overview.value;
    const t = timeline.value;
    if (!o || !t) return [];
    return activitySlices(o.sessions, t.axisStart, o.dayStart, o.now);
  });

  let asked = 0;
  async function refresh(): Promise<void> {
    const ticket = ++asked;
    try {
      const answer = await invoke<TodayOverview>("get_today_overview");
      if (ticket !== asked) return; // a newer question is on its way
      skew = answer.now - Date.now();
      now.value = answer.now;
      overview.value = answer;
    } catch (err) {
      logError("Failed to read today's overview", err);
    }
  }

  /** Starts the fetching; returns the function that stops it. */
  function attach(): () => void {
    const stops: Array<() => void> = [];
    stops.push(
      effect(() => {
        void main.user.value;
        void main.timerActive.value;
        void refresh();
      }),
    );
    stops.push(
      effect(() => {
        void main.timeText.value;
        now.value = Date.now() + skew;
      }),
    );
    const timer = setInterval(() => void refresh(), TOTALS_INTERVAL_MS);
    stops.push(() => clearInterval(timer));
    return () => {
      for (const stop of stops.splice(0)) stop();
    };
  }

  return { overview, now, runningEnd, offset, timeline, slices, refresh, attach };
}
