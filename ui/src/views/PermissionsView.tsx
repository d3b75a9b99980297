import { useEffect, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { logError, logInfo } from "../log";
import type { PermissionState } from "../types";
import { InfoIcon, LockIcon, TickIcon } from "./icons";
import { Modal } from "./Modal";

export const PERMISSIONS_POLL_MS = 1500;

const ROWS = [
  {
    title: "Accessibility",
    description: "Track window titles and idle time.",
    key: "accessibility",
    type: "accessibility",
  },
  {
    title: "Screen Recording",
    description: "Capturing periodic screenshots.",
    key: "screenRecording",
    type: "screenRecording",
  },
] as const;

/** Puts `text` on the clipboard; the asynchronous clipboard first, else a selected text area. */
async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Not offered to this page: fall back to the selection.
  }
  const area = document.createElement("textarea");
  area.value = text;
  document.body.appendChild(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

/** A command the user can run to grant a permission, with a button that copies it. */
function GrantCommand({ command }: { command: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div class="permission-command">
      <code>{command}</code>
      <button
        type="button"
        class="permission-copy"
        onClick={() =>
          void copyText(command).then(
            () => setCopied(true),
            (err) => logError("Failed to copy the command", err),
          )
        }
      >
        {copied ? "Copied" : "Copy"}
      </button>
    </div>
  );
}

async function openSettings(typeName: string) {
  logInfo("Calling open_permissions_settings with type:", typeName);
  try {
    await invoke("open_permissions_settings", { typeName });
  } catch (err) {
    logError("Failed to open settings:", err);
  }
}

export interface PermissionsViewProps {
  onGranted: () => void;
  /** "Not now" or Escape: the view stays away for the rest of the session. */
  onDismiss: () => void;
}

/**
 * Laid over the main window while a permission is missing; watches until both are granted. It can
 * always be dismissed for the session (a desktop may grant the permissions to nobody), and shows
 * "Enable" only where asking can do something.
 */
export function PermissionsView({ onGranted, onDismiss }: PermissionsViewProps) {
  const [state, setState] = useState<PermissionState>({
    accessibility: false,
    screenRecording: false,
  });
  const [requestable, setRequestable] = useState(false);

  useEffect(() => {
    let shown = true;
    invoke<boolean>("can_request_permissions").then(
      (can) => {
        if (shown) setRequestable(can === true);
      },
      (err: unknown) => logError("Failed to check permissions", err),
    );
    return () => {
      shown = false;
    };
  }, []);

  useEffect(() => {
    let shown = true;
    const check = async () => {
      try {
        const answer = await invoke<PermissionState>("check_permissions");
        logInfo("Permissions:", answer.accessibility, answer.screenRecording);
        if (!shown) return;
        setState(answer);
        if (answer.accessibility && answer.screenRecording) onGranted();
      } catch (err) {
        logError("Failed to check permissions", err);
      }
    };
    void check();
    const timer = setInterval(() => void check(), PERMISSIONS_POLL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);

  // With per-permission details each row says its own reason; the general box is for hosts without.
  const reason =
    state.details === undefined && typeof state.reason === "string" && state.reason.trim() !== ""
      ? state.reason
      : null;

  return (
    <Modal
      backdropClass="permissions-backdrop"
      cardClass="permissions-card"
      label="System Permissions"
      onEscape={onDismiss}
    >
      <div class="permissions-icon">
        <LockIcon size={24} />
      </div>
      <h3 class="permissions-title">System Permissions</h3>
      <p class="permissions-lead">
        Quorvane requires these permissions to track your activity and provide accurate work logs.
      </p>
      {reason !== null && (
        <p class="permissions-reason" role="note">
          {reason}
        </p>
      )}
      <ul class="permission-rows">
        {ROWS.map((row) => {
          const granted = state[row.key] === true;
          const detail = state.details?.[row.key];
          // Per row where the host tells it: "Enable" only where asking shows the desktop's question.
          const askable = detail?.prompts ?? requestable;
          return (
            <li key={row.key} class={granted ? "permission-row granted" : "permission-row"}>
              <div class="permission-text">
                <div class="permission-title">
                  {row.title}
                  {granted && <span class="permission-active">Active</span>}
                </div>
                <div class="permission-description">{row.description}</div>
                {!granted && detail?.reason && <div class="permission-why">{detail.reason}</div>}
                {!granted && detail?.command && <GrantCommand command={detail.command} />}
              </div>
              {granted ? (
                <span class="permission-tick" aria-label="Granted">
                  <TickIcon size={12} />
                </span>
              ) : askable ? (
                <button
                  type="button"
                  class="permission-enable"
                  onClick={() => void openSettings(row.type)}
                >
                  Enable
                </button>
              ) : null}
            </li>
          );
        })}
      </ul>
      <button type="button" class="btn-secondary permissions-dismiss" onClick={onDismiss}>
        Not now
      </button>
      <div class="permissions-note">
        <InfoIcon size={14} />
        <span>If permissions are granted but not detected, you may need to restart the app.</span>
      </div>
    </Modal>
  );
}
