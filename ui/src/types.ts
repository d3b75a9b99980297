/** A project as the service lists it and the core stores it. */
export interface Project {
  id: string;
  name: string;
  weeklyLimitHours?: number | null;
  dailyLimitHours?: number | null;
  screenshotsEnabled: boolean;
  totalHoursThisWeek?: number | null;
}

/** The signed-in account as the interface holds it and hands it to `login`. */
export interface User {
  uuid: string;
  name: string;
  email: string;
  token: string;
  refresh_token: string | null;
  projects: Project[];
  current_project_id: string | null;
}

/** Payload of "time-update". */
export interface TimeUpdatePayload {
  time: string;
  projectType: string;
  projectId: string;
  targetName: string | null;
}

/** Answer of `check_permissions`; `reason` explains a permission the session cannot grant. */
/** How one permission is served: its backend and, while missing, why and the command that grants it. */
export interface PermissionDetail {
  backend: string;
  reason?: string;
  command?: string;
  /** Whether "Enable" shows the desktop's own question for it. */
  prompts?: boolean;
}

export interface PermissionState {
  accessibility: boolean;
  screenRecording: boolean;
  reason?: string | null;
  details?: { accessibility?: PermissionDetail; screenRecording?: PermissionDetail };
}

/** A break policy of a project, as the service lists it. */
export interface BreakPolicy {
  id: string;
  name: string;
  duration: number;
  paid: boolean;
}

/** Answer of `updater:check` when an update is published. */
export interface UpdateInfo {
  version: string;
  date?: string | null;
  body?: string | null;
}

/** Payload of "break-ended": the project the break was taken from (null when unknown). */
export interface BreakEndedPayload {
  projectId: string | null;
  projectName: string | null;
  breakName: string | null;
}

/** The project of an idle gap, as `get_idle_project` answers. */
export interface IdleProject {
  id: string;
  name: string | null;
}

/** Payload of "upload-progress": screenshots attempted so far of those the pass set out to send. */
export interface UploadProgress {
  done: number;
  total: number;
}

/** Payload of "upload-unfinished": what "Upload & Quit" could not deliver. */
export interface UploadUnfinished {
  remaining: number | null;
  timedOut: boolean;
}

/** A session of today as `get_today_overview` lists it (times in epoch milliseconds). */
export interface DaySession {
  uuid: string;
  projectId: string;
  projectType: string;
  targetName: string | null;
  start: number;
  end: number | null;
  active: boolean;
  /** Still running on another client when today's sessions were last imported; shown up to the
   *  last end the service had (`end`). Absent from older cores. */
  elsewhere?: boolean;
  idleSeconds: number;
  deductedSeconds: number;
  keyboardEvents: number;
  mouseEvents: number;
}

/** What this desktop can record while a timer runs. */
export interface RecordingFacilities {
  screenshots: boolean;
  windowSamples: boolean;
  browserAddresses: boolean;
}

/** Answer of `get_today_overview`. */
export interface TodayOverview {
  dayStart: number;
  now: number;
  /** The core's local offset from UTC now; times are shown in the core's zone. */
  utcOffsetMinutes: number;
  sessions: DaySession[];
  lastScreenshot: {
    takenAt: number;
    projectId: string;
    uploaded: boolean;
    thumbnail: string;
  } | null;
  lastSample: {
    takenAt: number;
    projectId: string;
    appName: string;
    windowTitle: string;
    url: string | null;
  } | null;
  recording: RecordingFacilities;
}
