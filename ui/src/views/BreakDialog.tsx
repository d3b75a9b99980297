import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { availablePolicies, type BreakUsage, policyLabel, usedPolicyLabel } from "../format";
import { logError } from "../log";
import { failureText, fetchBreakPolicies } from "../service";
import type { BreakPolicy } from "../types";
import { ClockIcon, Spinner } from "./icons";
import { Modal } from "./Modal";

/** The dialog's request goes through the core, with the tokens the core holds at that moment. */
export interface BreakDialogProps {
  projectId: string;
  onClose: () => void;
  onStarted: () => void;
}

export function BreakDialog({ projectId, onClose, onStarted }: BreakDialogProps) {
  // Every policy of the project in the service's order; those taken today are listed as used.
  const [policies, setPolicies] = useState<BreakPolicy[]>([]);
  const [used, setUsed] = useState<Map<string, number>>(new Map());
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState("");
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Why the policies could not be loaded, in words a person understands (under the error text).
  const [detail, setDetail] = useState<string | null>(null);
  // A second press in the same frame still sees the first one.
  const inFlight = useRef(false);

  useEffect(() => {
    let current = true;
    Promise.all([fetchBreakPolicies(projectId), invoke<BreakUsage[]>("get_break_usage")])
      .then(([all, usage]) => {
        if (!current) return;
        const taken = new Map(usage.map((u) => [u.policyId, u.seconds] as const));
        const rest = availablePolicies(
          all,
          usage.map((u) => u.policyId),
        );
        setPolicies(all);
        setUsed(taken);
        if (rest.length > 0) setSelected(rest[0].id);
      })
      .catch((err: unknown) => {
        if (!current) return;
        logError("Failed to fetch break policies", err);
        setError("Failed to load break policies");
        setDetail(failureText(err, typeof err === "string" ? err : ""));
      })
      .finally(() => {
        if (current) setLoading(false);
      });
    return () => {
      current = false;
    };
  }, [projectId]);

  const available = policies.filter((p) => !used.has(p.id));
  const usedPolicies = policies.filter((p) => used.has(p.id));

  async function start() {
    const policy = available.find((p) => p.id === selected);
    if (!policy || inFlight.current) return;
    inFlight.current = true;
    setStarting(true);
    try {
      await invoke("start_break", {
        policyId: policy.id,
        durationMinutes: policy.duration,
        targetName: policy.name,
      });
      onStarted();
      onClose();
    } catch (err) {
      logError("Failed to start break", err);
      setError("Failed to start break session");
      setStarting(false);
    } finally {
      inFlight.current = false;
    }
  }

  // The breaks already taken today, with the time each took.
  const usedList = usedPolicies.length > 0 && (
    <ul class="break-used" aria-label="Used today">
      {usedPolicies.map((p) => (
        <li key={p.id}>{usedPolicyLabel(p, used.get(p.id) ?? 0)}</li>
      ))}
    </ul>
  );

  let body;
  if (loading) {
    body = (
      <div class="break-loading">
        <Spinner size={14} /> Loading policies...
      </div>
    );
  } else if (error !== null) {
    body = (
      <div class="break-message">
        <p class="break-error">{error}</p>
        {detail && <p class="break-error-detail">{detail}</p>}
        <button type="button" class="btn-secondary" onClick={onClose}>
          Dismiss
        </button>
      </div>
    );
  } else if (available.length === 0) {
    body = (
      <div class="break-message">
        <p>No break policies available for this project.</p>
        {usedList}
        <button type="button" class="btn-secondary" onClick={onClose}>
          Close
        </button>
      </div>
    );
  } else {
    body = (
      <div class="break-form">
        <label class="field-label" for="break-type">
          Break Type
        </label>
        <select
          id="break-type"
          class="field"
          value={selected}
          disabled={starting}
          onChange={(e) => setSelected(e.currentTarget.value)}
        >
          {policies.map((p) =>
            used.has(p.id) ? (
              <option key={p.id} value={p.id} disabled>
                {usedPolicyLabel(p, used.get(p.id) ?? 0)}
              </option>
            ) : (
              <option key={p.id} value={p.id}>
                {policyLabel(p)}
              </option>
            ),
          )}
        </select>
        {usedList}
        <div class="break-buttons">
          <button type="button" class="btn-secondary" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            class="btn-primary"
            disabled={starting}
            onClick={() => void start()}
          >
            {starting ? "Starting..." : "Start Break"}
          </button>
        </div>
      </div>
    );
  }

  return (
    <Modal
      backdropClass="break-backdrop"
      cardClass="break-card"
      label="Take a Break"
      onEscape={onClose}
      onBackdrop={onClose}
      contentKey={loading ? "loading" : error !== null ? "error" : String(policies.length)}
    >
      <div class="break-header">
        <div class="break-header-icon">
          <ClockIcon size={20} />
        </div>
        <div>
          <h3 class="break-title">Take a Break</h3>
          <p class="break-subtitle">Select a break policy to start</p>
        </div>
      </div>
      {body}
    </Modal>
  );
}
