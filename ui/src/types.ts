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
