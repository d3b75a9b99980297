import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { assembleUser, signInDisabled } from "../format";
import { logError } from "../log";
import { failureText, fetchProjectsAfterSignIn, signIn } from "../service";
import type { User } from "../types";
import { BoltIcon, Spinner } from "./icons";

/** The message shown for a failed sign-in: the service client's own text, else a fixed one. */
export function signInErrorText(err: unknown): string {
  return failureText(err, "Invalid email or password");
}

export function SignInView({ onSignedIn }: { onSignedIn: (user: User) => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const emailField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);

  // The e-mail field has the focus when the view opens.
  useEffect(() => emailField.current?.focus(), []);
  // The fields are disabled while a sign-in runs, which takes the focus away: after a failed
  // attempt it returns to the password field, so that Return tries again.
  useEffect(() => {
    if (!busy && error !== null) passwordField.current?.focus();
  }, [busy, error]);

  async function submit(e: Event) {
    e.preventDefault();
    if (inFlight.current || email === "" || password === "") return;
    inFlight.current = true;
    setBusy(true);
    setError(null);
    try {
      const answer = await signIn(email, password);
      const projects = await fetchProjectsAfterSignIn(answer.credentials.access.token);
      const user = assembleUser(answer, projects);
      await invoke("login", { user });
      onSignedIn(user);
    } catch (err) {
      logError("Login failed", err);
      setError(signInErrorText(err));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }

  return (
    <div class="signin">
      <img class="signin-ellipse signin-ellipse-top" src="/ellipse.svg" alt="" />
      <img class="signin-ellipse signin-ellipse-bottom" src="/ellipse-2.svg" alt="" />
      <form class="signin-card" onSubmit={submit}>
        <div class="signin-badge">
          <BoltIcon size={24} />
        </div>
        <h1 class="signin-title">Welcome to Kelvora</h1>
        <p class="signin-subtitle">Sign in to your account</p>
        {error !== null && (
          <div class="signin-error" role="alert">
            {error}
          </div>
        )}
        <label class="field-label" for="signin-email">
          Email
        </label>
        <input
          ref={emailField}
          id="signin-email"
          class="field"
          type="email"
          name="email"
          autocomplete="username"
          placeholder="name@company.com"
          value={email}
          disabled={busy}
          onInput={(e) => setEmail(e.currentTarget.value)}
        />
        <label class="field-label" for="signin-password">
          Password
        </label>
        <input
          ref={passwordField}
          id="signin-password"
          class="field"
          type="password"
          name="password"
          autocomplete="current-password"
          placeholder="••••••••"
          value={password}
          disabled={busy}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
        <button
          class="btn-primary signin-button"
          type="submit"
          disabled={signInDisabled(email, password, busy)}
        >
          {busy ? (
            <>
              <Spinner size={14} /> Signing in...
            </>
          ) : (
            "Sign In"
          )}
        </button>
        <p class="signin-footer">Kelvora Desktop 2.0</p>
      </form>
    </div>
  );
}
