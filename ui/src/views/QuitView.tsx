import { useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { logError } from "../log";
import { CloudUploadIcon, Spinner } from "./icons";

export function QuitView() {
  const [uploading, setUploading] = useState(false);
  const asked = useRef(false);

  async function uploadAndQuit() {
    if (asked.current) return;
    asked.current = true;
    setUploading(true);
    try {
      // The core ends the application once the upload pass is over; until then the button
      // stays disabled so the pass is asked for once.
      await invoke("upload_and_quit");
    } catch (err) {
      logError("Failed to upload and quit", err);
      asked.current = false;
      setUploading(false);
    }
  }

  async function cancel() {
    try {
      await invoke("window:hide");
    } catch (err) {
      logError("Failed to hide window", err);
    }
  }

  return (
    <div class="quit">
      <div class="quit-badge">
        <CloudUploadIcon size={24} />
      </div>
      <h2 class="quit-title">Pending Uploads</h2>
      <p class="quit-text">
        You have screenshots waiting to be uploaded. We will upload them before quitting.
      </p>
      <div class="quit-buttons">
        <button type="button" class="quit-cancel" onClick={() => void cancel()}>
          Cancel
        </button>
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
      </div>
    </div>
  );
}
