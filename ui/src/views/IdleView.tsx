import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../bridge";
import { idleMinutes, idleProjectName } from "../format";
import { logError } from "../log";
import type { IdleProject, User } from "../types";

/** Events after which the view reads the kept idle time again: this window's focus, and the
 *  application-wide focus event when the shell sends it. */
export const FOCUS_EVENTS = ["window-focus", "app-focus"] as const;

export function IdleView() {
  const [seconds, setSeconds] = useState<number | null>(null);
  const [user, setUser] = useState<User | null>(null);
  // The project the gap belongs to, as the core names it; read with the idle time.
  const [gapProject, setGapProject] = useState<IdleProject | null>(null);
  const [keep, setKeep] = useState(false);
  const [answering, setAnswering] = useState(false);
  // Set at once, so that a second press before the next render finds the call in flight.
  const inFlight = useRef(false);

  useEffect(() => {
    let live = true;
    const readIdleProject = async () => {
      try {
        const project = await invoke<IdleProject | null>("get_idle_project");
        if (live) setGapProject(project);
      } catch (err) {
        logError("Failed to fetch the idle project", err);
      }
    };
    const readIdleTime = async () => {
      try {
        const value = await invoke<number | null>("get_idle_time");
        if (live && typeof value === "number") {
          setSeconds(value);
          await readIdleProject();
        }
      } catch (err) {
        logError("Failed to fetch idle time", err);
      }
    };
    void readIdleTime();
    invoke<User | null>("check_auth").then(
      (record) => live && setUser(record),
      (err: unknown) => logError("Failed to fetch user", err),
    );
    const unlisten: Array<Promise<() => void>> = [
      listen<number>("idle_ended", (value) => {
        if (typeof value === "number") {
          setSeconds(value);
          void readIdleProject();
        }
      }),
      ...FOCUS_EVENTS.map((name) =>
        listen<unknown>(name, (focused) => {
          if (focused !== false) void readIdleTime();
        }),
      ),
    ];
    return () => {
      live = false;
      for (const u of unlisten) void u.then((f) => f());
    };
  }, []);

  async function answer(resume: boolean) {
    if (seconds === null || inFlight.current) return;
    inFlight.current = true;
    setAnswering(true);
    try {
      await invoke("process_idle_choice", { idleTime: seconds, keep, resume });
    } catch (err) {
      logError("Failed to process idle choice", err);
    } finally {
      inFlight.current = false;
      setAnswering(false);
    }
  }

  if (seconds === null) {
    return <div class="idle-waiting">Waiting for idle status...</div>;
  }

  return (
    <div class="idle">
      <div class="idle-card">
        <div class="idle-box">
          <div class="idle-caption">YOU HAVE BEEN IDLE FOR</div>
          <div class="idle-minutes">{idleMinutes(seconds)}</div>
          <div class="idle-divider" />
          <div class="idle-project">Project: {idleProjectName(user, gapProject)}</div>
        </div>
        <p class="idle-question">Were you working?</p>
        <div class="idle-options" role="radiogroup">
          {[
            { value: false, text: "No, discard idle time" },
            { value: true, text: "Yes, keep idle time" },
          ].map((o) => (
            <label key={o.text} class={keep === o.value ? "idle-option selected" : "idle-option"}>
              <input
                type="radio"
                name="keep"
                checked={keep === o.value}
                onChange={() => setKeep(o.value)}
              />
              <span class="idle-radio" aria-hidden="true" />
              {o.text}
            </label>
          ))}
        </div>
        <div class="idle-buttons">
          <button
            type="button"
            class="idle-stop"
            disabled={answering}
            onClick={() => void answer(false)}
          >
            Stop timer
          </button>
          <button
            type="button"
            class="idle-resume"
            disabled={answering}
            onClick={() => void answer(true)}
          >
            Resume timer
          </button>
        </div>
      </div>
    </div>
  );
}
