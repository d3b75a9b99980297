// Development mock: a fake core and a fake service inside the page, so that every view can be
// looked at in a plain browser. Selected by `?mock=1` on the development server, or built in by
// `npm run preview`; a production build does not contain it.
//
// Query parameters: `state` = signin | main | running | break | permissions | noinput | gnome | nopolicies,
// `dialog=break` opens the break dialog, `idle=SECONDS` for the idle window, `uploading=1`,
// `error=1` submits a wrong password, `service=real` calls the devservice at 127.0.0.1:8787,
// `email`/`password` with `submit=1` sign in with them.

import type { BreakPolicy, Project, User } from "../types";
import { FakeCore } from "./fakeCore";

const EXTENSION_REASON =
  "GNOME Shell tells other programs the front window only through an extension: " +
  "add Kelvora's with this command, then sign out and in again.";
const PORTAL_REASON =
  "GNOME asks once whether this program may take screenshots: click Enable while this window " +
  "is in front.";
const INPUT_REASON =
  "Only members of the input group may read the keyboard and mouse (/dev/input/event*): " +
  "add yourself with this command, then sign out and in again.";

const PROJECTS: Project[] = [
  {
    id: "prj-website",
    name: "Website Redesign",
    weeklyLimitHours: 40,
    dailyLimitHours: 8,
    screenshotsEnabled: true,
    totalHoursThisWeek: 12.5,
  },
  {
    id: "prj-mobile",
    name: "Mobile App",
    weeklyLimitHours: null,
    dailyLimitHours: null,
    screenshotsEnabled: true,
    totalHoursThisWeek: 3.25,
  },
  {
    id: "prj-research",
    name: "Research",
    weeklyLimitHours: null,
    dailyLimitHours: 2,
    screenshotsEnabled: false,
    totalHoursThisWeek: 0,
  },
  {
    id: "prj-support",
    name: "Customer Support with a rather long project name",
    weeklyLimitHours: 10,
    dailyLimitHours: null,
    screenshotsEnabled: false,
    totalHoursThisWeek: 1,
  },
];

const POLICIES: BreakPolicy[] = [
  { id: "pol-coffee", name: "Coffee", duration: 15, paid: true },
  { id: "pol-lunch", name: "Lunch", duration: 30, paid: false },
  { id: "pol-stretch", name: "Stretch", duration: 5, paid: true },
];

function mockUser(): User {
  return {
    uuid: "usr-demo",
    name: "Demo User",
    email: "demo@kelvora.test",
    token: "mock-token",
    refresh_token: "mock-refresh",
    projects: PROJECTS,
    current_project_id: "prj-mobile",
  };
}

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

export function installMock(query: URLSearchParams): void {
  const state = query.get("state") ?? "signin";
  const signedIn = state !== "signin";
  const running = state === "running" || state === "break" || state === "nopolicies";
  const totals: Record<string, string> = {
    "prj-website": "01:30:00",
    "prj-mobile": "00:45:30",
    "prj-research": "00:00:00",
  };
  let user: User | null = signedIn ? mockUser() : null;
  let seconds = 2730;

  const core = new FakeCore({ label: labelFor(location.pathname), version: "3.5.12" }).install();
  core
    .on("app:version", () => "3.5.12")
    .on("updater:check", () => null)
    .on("check_auth", () => user)
    .on("login", (args) => {
      user = args.user as User;
      return null;
    })
    .on("logout", () => {
      user = null;
      return null;
    })
    .on("get_timer_status", () => running)
    .on("set_current_project", (args) => {
      if (user) user = { ...user, current_project_id: String(args.projectId) };
      return null;
    })
    .on("get_project_today_total", (args) => totals[String(args.projectId)] ?? "00:00:00")
    .on("check_permissions", () =>
      state === "permissions"
        ? {
            accessibility: true,
            screenRecording: false,
            reason: query.get("reason") ?? undefined,
          }
        : state === "noinput"
          ? {
              accessibility: false,
              screenRecording: true,
              reason: INPUT_REASON,
              details: {
                accessibility: {
                  backend: "evdev",
                  reason: INPUT_REASON,
                  command: "sudo usermod -aG input $USER",
                  prompts: false,
                },
                screenRecording: { backend: "wlr-screencopy", prompts: false },
              },
            }
          : state === "gnome"
            ? {
                accessibility: false,
                screenRecording: false,
                details: {
                  accessibility: {
                    backend: "evdev",
                    reason: EXTENSION_REASON,
                    command: "/usr/bin/kelvora --install-gnome-extension",
                    prompts: false,
                  },
                  screenRecording: {
                    backend: "portal-screenshot",
                    reason: PORTAL_REASON,
                    prompts: true,
                  },
                },
              }
            : { accessibility: true, screenRecording: true },
    )
    .on("open_permissions_settings", () => null)
    .on("can_request_permissions", () => query.get("requestable") !== "0")
    .on("start_timer", () => null)
    .on("stop_timer", () => null)
    .on("get_used_break_ids", () => ["pol-stretch"])
    .on("get_break_usage", () => [{ policyId: "pol-stretch", seconds: 240 }])
    .on("resume_after_break", () => null)
    .on("get_idle_project", () => {
      const current = user?.projects.find((p) => p.id === user?.current_project_id);
      return current ? { id: current.id, name: current.name } : null;
    })
    .on("start_break", () => null)
    .on("get_idle_time", () => (query.has("idle") ? Number(query.get("idle")) : null))
    .on("process_idle_choice", () => null)
    .on("upload_and_quit", () => new Promise(() => undefined))
    .on("window:hide", () => null)
    .on("force_quit", () => null)
    .on("dialog:message", (args) => {
      console.log("Message box:", args.message);
      return null;
    });

  core.serveThroughFetch(() => user?.token ?? "");

  const realFetch = window.fetch.bind(window);
  // `service=real` leaves the calls to the service at the injected origin (a running devservice).
  if (query.get("service") !== "real")
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(typeof input === "string" ? input : input.toString());
      if (url.pathname === "/v1/auth/login") {
        const body = JSON.parse(String(init?.body ?? "{}")) as { password?: string };
        if (body.password !== "kelvora-demo") return json({ error: "invalid credentials" }, 401);
        return json({
          account: { id: "usr-demo", name: "Demo User", email: "demo@kelvora.test" },
          credentials: { access: { token: "mock-token" }, refresh: { token: "mock-refresh" } },
        });
      }
      if (url.pathname === "/v1/desktop/projects") return json({ results: PROJECTS });
      if (url.pathname.endsWith("/work-break-policy"))
        return json(state === "nopolicies" ? [] : POLICIES);
      return realFetch(input, init);
    };

  setInterval(() => {
    if (running) seconds += state === "break" ? -1 : 1;
    const pad = (n: number) => String(n).padStart(2, "0");
    const time = user
      ? `${pad(Math.floor(seconds / 3600))}:${pad(Math.floor(seconds / 60) % 60)}:${pad(seconds % 60)}`
      : "--:--:--";
    core.emit("time-update", {
      time,
      projectType: state === "break" ? "WorkBreakPolicy" : "Project",
      projectId: user?.current_project_id ?? "",
      targetName: state === "break" ? "Lunch" : null,
    });
  }, 1000);

  if (query.get("dialog") === "break") {
    // Open the dialog once the main view is up, as the break button does.
    setTimeout(() => document.querySelector<HTMLButtonElement>(".break-button")?.click(), 300);
  }
  if (query.get("uploading") === "1") {
    setTimeout(() => document.querySelector<HTMLButtonElement>(".quit-upload")?.click(), 100);
  }
  if (query.get("error") === "1" || query.get("submit") === "1") {
    setTimeout(() => {
      const set = (sel: string, value: string) => {
        const el = document.querySelector<HTMLInputElement>(sel);
        if (!el) return;
        el.value = value;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      };
      set("#signin-email", query.get("email") ?? "demo@kelvora.test");
      set("#signin-password", query.get("password") ?? "wrong-password");
      setTimeout(() => document.querySelector<HTMLButtonElement>(".signin-button")?.click(), 50);
    }, 700);
  }
}

function labelFor(path: string): string {
  if (path === "/idle") return "idle";
  if (path === "/quit") return "quit";
  return "main";
}
