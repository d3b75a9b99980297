import { useComputed } from "@preact/signals";
import { useEffect, useMemo, useState } from "preact/hooks";
import { listen } from "../bridge";
import { createMainStore, type MainStore } from "../mainStore";
import { MainView } from "./MainView";
import { SignInView } from "./SignInView";

export const KEEPS_RUNNING_TEXT =
  "Kelvora keeps running: this desktop shows no tray icon, so closing the window minimised it.";

/** Said once, when the shell minimised the window on close for want of a tray host. */
function KeepsRunningNotice() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let live = true;
    void listen("keeps-running", () => setShown(true)).then((off) => {
      if (live) unlisten = off;
      else off();
    });
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
  if (!shown) return null;
  return (
    <div class="keeps-running" role="status">
      <span>{KEEPS_RUNNING_TEXT}</span>
      <button type="button" aria-label="Close notice" onClick={() => setShown(false)}>
        ×
      </button>
    </div>
  );
}

/** The main window: "Loading..." until the first user refresh, then sign-in or the main view. */
export function MainWindow({ store: given }: { store?: MainStore }) {
  const store = useMemo(() => given ?? createMainStore(), [given]);
  useEffect(() => {
    void store.start();
    return () => store.dispose();
  }, [store]);

  // Read only whether a user is held: a changed record re-renders the parts that show it.
  const signedIn = useComputed(() => store.user.value !== null);
  let view;
  if (store.loading.value) view = <div class="loading">Loading...</div>;
  else if (!signedIn.value) view = <SignInView onSignedIn={store.signedIn} />;
  else view = <MainView store={store} />;
  return (
    <>
      {view}
      <KeepsRunningNotice />
    </>
  );
}
