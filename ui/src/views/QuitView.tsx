import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../bridge";
import { quitProblemText, uploadProgressText } from "../format";
import { logError } from "../log";
import type { UploadProgress, UploadUnfinished } from "../types";
import { CloudUploadIcon, Spinner } from "./icons";

type Phase =
  | { kind: "asking" }
  | { kind: "uploading"; progress: UploadProgress | null }
  | { kind: "unfinished"; report: UploadUnfinished };

export function QuitView() {
  const [phase, setPhase] = useState<Phase>({ kind: "asking" });
  const asked = useRef(false);

  useEffect(() => {
    const unlisten = [
      listen<UploadProgress>("upload-progress", (progress) => {
        if (asked.current) setPhase({ kind: "uploading", progress });
      }),
      // The pass could not deliver everything: the core keeps running and waits for the choice.
      listen<UploadUnfinished>("upload-unfinished", (report) => {
        if (!asked.current) return;
        asked.current = false;
        setPhase({ kind: "unfinished", report });
      }),
    ];
    return () => {
      for (const u of unlisten) void u.then((f) => f());
    };
  }, []);

  async function uploadAndQuit() {
    if (asked.current) return;
    asked.current = true;
    setPhase({ kind: "uploading", progress: null });
    try {
      // The core ends the application once every screenshot is delivered, or reports what is left
      // ("upload-unfinished"); until then the button stays disabled so the pass is asked for once.
      await invoke("upload_and_quit");
    } catch (err) {
      logError("Failed to upload and quit", err);
      asked.current = false;
      setPhase({ kind: "asking" });
    }
  }

  async function quitAnyway() {
    try {
      await invoke("force_quit");
    } catch (err) {
      logError("Failed to quit", err);
    }
  }

  async function cancel() {
    try {
      await invoke("window:hide");
    } catch (err) {
      logError("Failed to hide window", err);
    }
    if (phase.kind === "unfinished") setPhase({ kind: "asking" });
  }

  const uploading = phase.kind === "uploading";
  return (
    <div class="quit">
      <div class="quit-badge">
        <CloudUploadIcon size={24} />
      </div>
      <h2 class="quit-title">Pending Uploads</h2>
      {phase.kind === "unfinished" ? (
        <p class="quit-problem" role="alert">
          {quitProblemText(phase.report)}
        </p>
      ) : (
        <p class="quit-text">
          You have screenshots waiting to be uploaded. We will upload them before quitting.
        </p>
      )}
      {uploading && (
        <div class="quit-progress" role="status">
          {uploadProgressText(phase.progress)}
          {phase.progress && phase.progress.total > 0 && (
            <div class="quit-progress-bar">
              <div
                style={{
                  width: `${Math.round((100 * phase.progress.done) / phase.progress.total)}%`,
                }}
              />
            </div>
          )}
        </div>
      )}
      <div class="quit-buttons">
        <button type="button" class="quit-cancel" onClick={() => void cancel()}>
          Cancel
        </button>
        {phase.kind === "unfinished" ? (
          <>
            <button type="button" class="quit-cancel" onClick={() => void quitAnyway()}>
              Quit anyway
            </button>
            <button type="button" class="quit-upload" onClick={() => void uploadAndQuit()}>
              Try again
            </button>
          </>
        ) : (
          <button
            type="button"
            class="quit-upload"
            disabled={uploading}
            aria-busy={uploading}
            onClick={() => void uploadAndQuit()}
          >
            {uploading ? (
              <>
                <Spinner size={14} /> Uploading...
              </>
            ) : (
              "Upload & Quit"
            )}
          </button>
        )}
      </div>
    </div>
  );
}
